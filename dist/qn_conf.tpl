
# -------- QUARNMTA (SMTP server) settings -----------

# Ports on which the SMTP server listens
smtp_port 25

# Listen on this address only (all addresses when it is not set)
#bind_in 127.0.0.1

# Largest message taken, in kilobytes
max_msgsize 2048

# Most outbound connections at once
max_send 20

# Name servers to ask (those of /etc/resolv.conf when not set)
#dns_host 127.0.0.1

# Days the daily logs are kept
log_days 14

# Write the one-line statistics records that quarnboxctl reports on
oneline_stats true
