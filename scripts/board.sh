# Sourced by the scripts: the boards' descriptions (src/platform/BOARD/
# board.conf, KEY=value lines in shell syntax), the one place a board's facts
# are written.
#
#   board_load NAME   the BOARD_* facts of NAME as shell variables (the
#                     default board's without a name); 1 with a message for
#                     an unknown board
#   board_names       every board, one a line
#   board_tree DIR    the board's Debian tree in DIR (empty without one)
primeload_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../src/platform/default.conf
. "$primeload_src/src/platform/default.conf"

board_names() {
  local f
  for f in "$primeload_src"/src/platform/*/board.conf; do
    basename "$(dirname "$f")"
  done
}

board_load() {
  local name=${1:-$BOARD_DEFAULT}
  local conf=$primeload_src/src/platform/$name/board.conf
  if [ ! -f "$conf" ]; then
    echo "unknown board '$name' (boards: $(board_names | paste -sd ' '))" >&2
    return 1
  fi
  # shellcheck disable=SC1090
  . "$conf"
}

board_tree() {   # DIR
  if [ -n "$BOARD_DTB" ]; then echo "$1/$BOARD_DTB"; fi
}

# An input file the scripts hand to QEMU or gdb: a missing path or one that
# is not a regular file (a folder, a FIFO) ends the script with one line
# and status 2 before anything starts or any log is written.
need_file() {   # SCRIPT PATH
  [ -f "$2" ] && return 0
  if [ -e "$2" ]; then
    echo "$1: $2: not a regular file" >&2
  else
    echo "$1: $2: no such file" >&2
  fi
  exit 2
}
