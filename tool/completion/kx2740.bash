# bash completion for kx2740
_kx2740() {
    local cur prev words cword
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="list count read clear udev-rule history config help"
    local global="--id --device --timeout --quiet --trace --demo --help -h --version -V"

    # The command given so far, if any (skipping option values).
    local command="" i w
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            --id | --device | --timeout | --trace | -f | --format | -u | --unit | -o | --output | \
                --tolerance | --guard-band | --serial | --since)
                ((i++)) ;;
            -*) ;;
            *) command=$w; break ;;
        esac
    done

    case $prev in
        --device)
            local nodes
            nodes=$(kx2740 list -f csv 2>/dev/null | tail -n +2 | cut -d, -f1)
            COMPREPLY=($(compgen -W "$nodes" -- "$cur"))
            return ;;
        -f | --format)
            if [[ $command == list || $command == history ]]; then
                COMPREPLY=($(compgen -W "table csv json" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "csv json xlsx" -- "$cur"))
            fi
            return ;;
        -u | --unit)
            COMPREPLY=($(compgen -W "C F" -- "$cur"))
            return ;;
        -o | --output | --trace)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --id | --timeout | --tolerance | --guard-band | --serial | --since)
            return ;;
    esac

    local options=$global
    case $command in
        list) options+=" --all -f --format" ;;
        read) options+=" -f --format -u --unit -o --output --force" ;;
        clear) options+=" --yes" ;;
        history)
            options+=" -f --format -u --unit --tolerance --guard-band --serial --since"
            if [[ $cur != -* && $prev == history ]]; then
                COMPREPLY=($(compgen -W "summary records import audit verify" -- "$cur"))
                return
            fi
            if [[ $cur != -* && $prev == import ]] || [[ $cur != -* && ${COMP_WORDS[*]} == *" import "* ]]; then
                COMPREPLY=($(compgen -f -- "$cur"))
                return
            fi ;;
        config)
            if [[ $cur != -* && $prev == config ]]; then
                COMPREPLY=($(compgen -W "tolerance guard-band" -- "$cur"))
                return
            fi ;;
        help) COMPREPLY=($(compgen -W "list count read clear udev-rule history config" -- "$cur")); return ;;
    esac
    if [[ -z $command && $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
}
complete -F _kx2740 kx2740
