@echo off
rem call fail.bat WHAT...: reports a failed check and sets FAILED for the
rem calling test.
echo FAIL: %*
set FAILED=1
