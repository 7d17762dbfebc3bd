-Subject: Welcome to the list
You are now a member of this list.

To leave it, send a mail with the word unsubscribe in its body to the
list's request address.
