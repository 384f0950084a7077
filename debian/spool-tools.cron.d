# The nightly job of spool-tools, every 10 minutes as the user news, where
# systemd does not run it (spool-tools.timer). It does nothing until
# SPOOL_DIR is set in /etc/default/spool-tools; then the window and the
# interval set there decide whether it rebuilds. What each run decided is
# thrown away; what needs a person goes to standard error, which cron mails.
# See news-maintenance(8).
PATH=/usr/bin:/bin
*/10 * * * *	news	[ ! -d /run/systemd/system ] && [ -x /usr/libexec/spool-tools/news-maintenance.sh ] && [ -r /etc/default/spool-tools ] && . /etc/default/spool-tools && [ -n "$SPOOL_DIR" ] && /usr/libexec/spool-tools/news-maintenance.sh >/dev/null
