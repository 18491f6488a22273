#!/bin/sh
# Runs the demo twice on one data directory: the first run starts empty, the second sees the
# first one's memories; a --fresh run starts empty again. Usage: check-demo.sh <vesk_demo> <parent>
# The data directory is a new one under <parent> each time, so two test runs of one build at once
# do not meet on one store file (the second would be refused it); a failed run leaves it to read.
set -eu
demo=$1
mkdir -p "$2"
dir=$(mktemp -d "$2/demo-check-data.XXXXXX")
expect() {
  if ! printf '%s\n' "$1" | grep -qF -- "$2"; then
    printf 'expected "%s" in:\n%s\n' "$2" "$1" >&2
    exit 1
  fi
}
first=$(env -u OPENAI_API_KEY "$demo" --data-dir "$dir" --fresh)
expect "$first" "Earlier runs left 0 memories for alice and 0 for bob."
expect "$first" "I drink jasmine tea every morning."
second=$(env -u OPENAI_API_KEY "$demo" --data-dir "$dir")
expect "$second" "Earlier runs left 3 memories for alice and 1 for bob."
again=$(env -u OPENAI_API_KEY "$demo" --data-dir "$dir" --fresh)
expect "$again" "Earlier runs left 0 memories for alice and 0 for bob."
rm -rf "$dir"
