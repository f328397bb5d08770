"""The command's completion for bash, made from the command line's parser
(the kinds' options too), so that it offers every option and no other:

  python3 -m peekuser_matrix.completion    prints the script, which the
                                           build installs as
                                           share/bash-completion/completions/peekuser-matrix

After an option it completes the option's value where the parser says
what that is: file names for a FILE, folders for a FOLDER, and for
--arch a comma-separated list of the other architectures, or all (for
--archives, of Debian's further archives).  The script needs nothing of
bash's but compgen and compopt (not the bash-completion package's
functions)."""

import sys

from . import cli, interface

FUNCTION = "_peekuser_matrix"
# What an option's value is, by the name that its usage gives the value.
FILES, FOLDERS = "FILE", "FOLDER"

SCRIPT = r"""# The completion of peekuser-matrix for bash, made by
# python3 -m peekuser_matrix.completion from the command's options.

# _peekuser_matrix_list WORDS ALONE: the words of a comma-separated list,
# each once, after those the current word holds; or one of ALONE.
_peekuser_matrix_list() {
    local given= word=$cur listed=() each
    if [[ $cur == *,* ]]; then
        given=${cur%,*},
        word=${cur##*,}
    fi
    for each in $1; do
        [[ ,$given == *,$each,* ]] || listed+=("$each")
    done
    [ -n "$given" ] || listed+=($2)
    mapfile -t COMPREPLY < <(compgen -P "$given" -W "${listed[*]}" -- "$word")
    # A listed word may be followed by a comma; a word alone ends the value.
    if [ ${#COMPREPLY[@]} -ne 1 ] || [[ " $2 " != *" ${COMPREPLY[0]} "* ]]; then
        compopt -o nospace 2>/dev/null
    fi
}

@FUNCTION@() {
    local cur=${COMP_WORDS[COMP_CWORD]} at=$((COMP_CWORD - 1)) option
    # --option=VALUE, which bash splits at the "=".
    if [ "$cur" = = ]; then
        cur=
    elif [ "${COMP_WORDS[at]}" = = ]; then
        at=$((at - 1))
    fi
    option=${COMP_WORDS[at]}
    COMPREPLY=()
    case $option in
        @VALUED@) ;;
        *)
            if [[ $cur == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "@OPTIONS@" -- "$cur")
                return
            fi
            # The further values of an option that takes several.
            while [ "$at" -gt 0 ] && [[ ${COMP_WORDS[at]} != -* ]]; do
                at=$((at - 1))
            done
            option=${COMP_WORDS[at]}
            case $option in
                @SEVERAL@) ;;
                *) return ;;
            esac ;;
    esac
    case $option in
@VALUES@
    esac
}

complete -F @FUNCTION@ peekuser-matrix
"""


def long_options(parser):
    """The parser's actions by their long option, sorted."""
    return dict(sorted((name, action) for action in parser._actions
                       for name in action.option_strings if name.startswith("--")))


def completed_value(option, action):
    """The script's case for the value of OPTION, or None where it cannot
    tell what its values are."""
    # A comma-separated list of some of the words that its type knows
    # (interface.words_of), or the one word that names them all.
    listed = getattr(action.type, "known", None)
    if listed is not None:
        return f'_peekuser_matrix_list "{" ".join(listed)}" "{interface.ALL_WORDS}"'
    flag = {FILES: "-f", FOLDERS: "-d"}.get(action.metavar)
    if flag is None:
        return None
    return (f"compopt -o filenames 2>/dev/null\n"
            f'            mapfile -t COMPREPLY < <(compgen {flag} -- "$cur")')


def script(parser=None):
    """The completion script for PARSER's options (the command's own by
    default)."""
    options = long_options(parser or cli.argument_parser())
    valued = {name: action for name, action in options.items() if action.nargs != 0}
    cases = {}
    for name, action in valued.items():
        case = completed_value(name, action)
        if case is not None:
            cases.setdefault(case, []).append(name)
    values = "".join(f"        {'|'.join(names)})\n            {case} ;;\n"
                     for case, names in cases.items())
    several = [name for name, action in valued.items() if action.nargs in ("+", "*")]
    return (SCRIPT.replace("@FUNCTION@", FUNCTION)
            .replace("@OPTIONS@", " ".join(options))
            .replace("@VALUED@", "|".join(valued))
            .replace("@SEVERAL@", "|".join(several) or "--")
            .replace("@VALUES@\n", values))


def main(argv):
    if argv:
        print("usage: python3 -m peekuser_matrix.completion", file=sys.stderr)
        return 2
    sys.stdout.write(script())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
