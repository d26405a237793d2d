# bash completion for veltrane. Commands and options are read from the program's own help and the
# mode names from 'veltrane modes', so the completion follows the program it completes. Plain bash:
# it needs nothing of the bash-completion package but the folder it is loaded from.

_veltrane_modes() {
    # The "Name (--mode)" column, folded as the command matches names: letters and digits only.
    "$1" modes 2>/dev/null | awk '
        /^Index +Name/ { from = index($0, "Name"); to = index($0, "Label"); next }
        from && /^ +[0-9]+ / {
            name = tolower(substr($0, from, to - from)); gsub(/[^a-z0-9]/, "", name); print name
        }'
}

_veltrane() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]} command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -*) ;;
        *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$("$program" --help 2>/dev/null |
                sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')" -- "$cur"))
        fi
        return
    fi

    case $command:$prev in
    *:--mode)
        COMPREPLY=($(compgen -W "$(_veltrane_modes "$program")" -- "${cur,,}"))
        return
        ;;
    *:--format)
        COMPREPLY=($(compgen -W 'png jpeg webp tiff' -- "$cur"))
        return
        ;;
    help:help)
        COMPREPLY=($(compgen -W "$("$program" --help 2>/dev/null |
            sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')" -- "$cur"))
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$("$program" "$command" --help 2>/dev/null |
            grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)" -- "$cur"))
        return
    fi
    # Files: images, output names, plug-in libraries.
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _veltrane veltrane
