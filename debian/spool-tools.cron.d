# The nightly job of spool-tools, every 10 minutes as the user news, where
# systemd does not run it (spool-tools.timer): cron-job stands aside under
# systemd and starts /usr/libexec/spool-tools/news-maintenance.sh, which does
# nothing until SPOOL_DIR is set in /etc/default/spool-tools. The test keeps
# this entry quiet once the package is removed but not purged. See
# news-maintenance(8).
PATH=/usr/libexec/spool-tools:/usr/bin:/bin
*/10 * * * *	news	test -x /usr/libexec/spool-tools/cron-job && cron-job
