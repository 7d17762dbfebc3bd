#!/bin/sh
# Stand-in virus scanner: notes each file it is given in the file named by
# its first argument, and deletes a file that holds "EICAR-STUB", as a
# scanner removes an infected attachment.  A file that holds
# "SCANFAIL-STUB" makes it fail (exit 3) and leave the file there.
log="$1"
file="$2"
echo "scan $file" >>"$log"
if grep -q "SCANFAIL-STUB" "$file"; then
    exit 3
fi
if grep -q "EICAR-STUB" "$file"; then
    rm -f "$file"
fi
exit 0
