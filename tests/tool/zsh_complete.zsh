# zsh zsh_complete.zsh FPATH_DIR 'LINE' DUMP
# What zsh's completion offers for LINE, one candidate a line, as a Tab at
# its end would: an interactive zsh on a pseudo-terminal, with compinit
# over FPATH_DIR and compadd wrapped to print what it is given. compinit's
# dump file DUMP (made by the first call) saves the later calls a second.
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PROMPT=''; RPROMPT=''; fpath=($1 \$fpath); autoload -U compinit; compinit -u -d '$3'"
zpty -w z 'zstyle ":completion:*" list-grouped false; zstyle ":completion:*" insert-tab false'
# Calls that only ask (-O, -A, -D) go through; the others print their words.
zpty -w z 'compadd () { if [[ ${@[1,(i)(-(|-)|-[a-zA-Z]*[aOAD]*)]} == *-[OAD]* ]]; then builtin compadd "$@"; return; fi; typeset -a __hits __dscr; builtin compadd -A __hits -D __dscr "$@"; (( $#__hits )) || return; print -l -- $__hits }'
# A NUL line before and after the completion marks what it printed.
zpty -w z 'bindkey "^I" complete-word; mark () { echo -E - $'"'"'\0'"'"'; }; compprefuncs=( mark ); comppostfuncs=( done_ ); done_ () { mark; exit }; zstyle ":completion:*" completer _complete'
zpty -n -w z "$2"$'\t'
integer inside=0
while zpty -r z; do :; done | while IFS= read -r line; do
  if [[ $line == *$'\0\r' ]]; then (( inside++ )) && exit 0 || continue; fi
  (( inside )) && print -r -- ${line%$'\r'}
done
exit 2
