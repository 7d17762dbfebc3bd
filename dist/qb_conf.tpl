# -------- QUARNBOX (POP3 server) settings -----------
# The settings qnsetup asks for are written above; these are the usual
# further ones.  See quarn.conf(5) for every setting.

# Port of the POP3 server
pop_port 110

# Most POP3 sessions at once
max_sessions 200

# Write each log line at once (slower, but nothing is lost in a crash)
#log_flush true

# Mailboxes of virtual domains: a prefix, the domain's wildcard, the domain
# and its drop directory; and the password file of each domain
#vdomain p1 @example.org example.org /var/spool/mail/example.org
#vdomain_passwd example.org /etc/quarn/example.org.passwd

# Messages older than this many days are removed by the expiry run
#expire_age 366
#expire_mins 1440
