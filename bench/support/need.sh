# Sourced by the bench scripts: `need NAME FILE...` ends the script with
# "NAME: ... skipping" (status 0) unless each FILE is an executable of the
# build or a command on PATH, so `make bench` runs what this tree has.
need() {
  local name=$1 what
  shift
  for what in "$@"; do
    if [[ $what == */* ]]; then
      [ -x "$what" ] || { echo "$name: $what not built, skipping"; exit 0; }
    else
      command -v "$what" >/dev/null || { echo "$name: $what not found, skipping"; exit 0; }
    fi
  done
}
