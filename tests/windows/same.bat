@echo off
rem call same.bat ACTUAL EXPECTED WHAT...
rem Compares two files byte for byte (CR LF line ends included) with the
rem same_bytes program beside the tools in %BIN%; on a difference it names
rem WHAT and sets FAILED for the calling test.
"%BIN%\same_bytes.exe" %1 %2
if not errorlevel 1 exit /b 0
echo FAIL: %3 %4 %5 %6 %7 %8 %9: %~1 differs from %~2
set FAILED=1
