
# -------- QUARNCAST (list server) settings -----------

# Lowest level written to the list server's log: debug, info or warn
quarncast_log_level info

# SMTP server that all list mail is sent through (host, optionally :port)
quarncast_smtp_host 127.0.0.1

# Port of the remote-administration listener
quarncast_port 7111

# Domain of list addresses whose lists name none (host_domain when empty)
#quarncast_domain lists.example.org
