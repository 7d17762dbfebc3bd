#!/bin/sh
# Stand-in message processor: exits with the number of the message's
# "X-Exit:" header line (0 without one), after noting its arguments and
# environment in the file named by its first argument.
log="$1"
file="$2"
echo "args=$* MAILFROM=$MAILFROM RCPTTO=$RCPTTO" >>"$log"
code=$(sed -n 's/^X-Exit: \([0-9]*\).*/\1/p' "$file" | head -n 1)
exit "${code:-0}"
