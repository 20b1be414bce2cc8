#!/bin/sh
# Fails, naming them, when any of the given objects imports libdeflate's process-wide
# allocator hook. Only the ZEM plugin's codec may: the codec leaves libdeflate (and
# inflates with zlib, at about two thirds of the speed) when it sees another object of the
# process import the hook, so an object loaded beside the plugin that imports it slows
# every client down without a word.
status=0
for f in "$@"; do
  if ! nm -D --undefined-only "$f" >/dev/null 2>&1; then
    echo "cannot read the dynamic symbols of $f" >&2
    status=1
  elif nm -D --undefined-only "$f" | grep -qw libdeflate_set_memory_allocator; then
    echo "$f imports libdeflate_set_memory_allocator: the plugin's codec would inflate with zlib beside it" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "none of the $# objects imports libdeflate's allocator hook"
exit $status
