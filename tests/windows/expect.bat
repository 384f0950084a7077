@echo off
rem call expect.bat LEVEL WHAT...
rem Checks that the exit status just seen is exactly LEVEL, the way the spool
rem scripts test it: IF ERRORLEVEL n is true for n and every level above.
rem On a mismatch it names WHAT and sets FAILED for the calling test.
set /a EXPECT_ABOVE=%1+1
if errorlevel %EXPECT_ABOVE% goto wrong
if not errorlevel %1 goto wrong
exit /b 0
:wrong
echo FAIL: %*: exit status is not %1
set FAILED=1
exit /b 1
