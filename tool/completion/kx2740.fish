# fish completion for kx2740
set -l commands list count read clear udev-rule history config help
complete -c kx2740 -f
complete -c kx2740 -n "not __fish_seen_subcommand_from $commands" -a list -d 'the meters plugged in'
complete -c kx2740 -n "not __fish_seen_subcommand_from $commands" -a count -d 'the number of stored records'
complete -c kx2740 -n "not __fish_seen_subcommand_from $commands" -a read -d 'every record to stdout or a file'
complete -c kx2740 -n "not __fish_seen_subcommand_from $commands" -a clear -d "erase the meter's memory"
complete -c kx2740 -n "not __fish_seen_subcommand_from $commands" -a udev-rule -d 'print the udev rule for these IDs'
complete -c kx2740 -n "not __fish_seen_subcommand_from $commands" -a history -d 'the kept checks, their verdicts and the audit trail'
complete -c kx2740 -n "not __fish_seen_subcommand_from $commands" -a config -d 'the settings kept in the history'
complete -c kx2740 -n "not __fish_seen_subcommand_from $commands" -a help -d 'the help of a command'
complete -c kx2740 -n "__fish_seen_subcommand_from help" -a "list count read clear udev-rule history config"

complete -c kx2740 -l id -x -d "the meter's USB vendor and product ID (VVVV:PPPP)"
complete -c kx2740 -l device -x -a "(kx2740 list -f csv 2>/dev/null | tail -n +2 | cut -d, -f1)" -d 'the meter to use'
complete -c kx2740 -l timeout -x -d 'reply wait in milliseconds'
complete -c kx2740 -l quiet -d 'no progress bar, summary or notes'
complete -c kx2740 -l trace -r -F -d 'write every report sent and received'
complete -c kx2740 -l demo -d 'use the simulated meter'
complete -c kx2740 -s h -l help -d 'show the help'
complete -c kx2740 -s V -l version -d 'show the version'

complete -c kx2740 -n "__fish_seen_subcommand_from list" -l all -d 'every HID device'
complete -c kx2740 -n "__fish_seen_subcommand_from list" -s f -l format -x -a "table csv json"
complete -c kx2740 -n "__fish_seen_subcommand_from read" -s f -l format -x -a "csv json xlsx"
complete -c kx2740 -n "__fish_seen_subcommand_from read" -s u -l unit -x -a "C F"
complete -c kx2740 -n "__fish_seen_subcommand_from read" -s o -l output -r -F -d 'output file, - for stdout'
complete -c kx2740 -n "__fish_seen_subcommand_from read" -l force -d 'replace an existing regular file, or write into a FIFO or device'
complete -c kx2740 -n "__fish_seen_subcommand_from clear" -l yes -d 'erase without asking'
complete -c kx2740 -n "__fish_seen_subcommand_from history; and not __fish_seen_subcommand_from summary records import audit verify" -a "summary records import audit verify"
complete -c kx2740 -n "__fish_seen_subcommand_from import" -F
complete -c kx2740 -n "__fish_seen_subcommand_from history" -s f -l format -x -a "table csv json"
complete -c kx2740 -n "__fish_seen_subcommand_from history" -s u -l unit -x -a "C F"
complete -c kx2740 -n "__fish_seen_subcommand_from history" -l tolerance -x -d '"what if": judge every check by this limit'
complete -c kx2740 -n "__fish_seen_subcommand_from history" -l guard-band -x -d '"what if" with this guard band'
complete -c kx2740 -n "__fish_seen_subcommand_from history" -l serial -x -d 'only this thermometer'
complete -c kx2740 -n "__fish_seen_subcommand_from history" -l since -x -d 'only checks or events from this day (YYYY-MM-DD)'
complete -c kx2740 -n "__fish_seen_subcommand_from config; and not __fish_seen_subcommand_from tolerance guard-band" -a "tolerance guard-band"
