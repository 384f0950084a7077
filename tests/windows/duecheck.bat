@echo off
rem DUECHECK run from a batch file, its answers told apart by IF ERRORLEVEL.
rem duecheck.bat BINDIR WORKDIR
setlocal
set BIN=%~1
set TOOL=%BIN%\duecheck.exe
set W=%~2
set STAMP=%W%\nightly.stp
set EXPECT=call "%~dp0expect.bat"
set SAME=call "%~dp0same.bat"
set FAIL=call "%~dp0fail.bat"
set FAILED=
if exist "%W%" rmdir /s /q "%W%"
mkdir "%W%"

"%TOOL%" "%STAMP%" > "%W%\out.txt"
%EXPECT% 2 one argument
>"%W%\want.txt" echo DUECHECK: correct usage is 'DUECHECK file interval [units]'
%SAME% "%W%\out.txt" "%W%\want.txt" usage message
"%TOOL%" "%STAMP%" 1 days extra > nul
%EXPECT% 2 four arguments
"%TOOL%" "%STAMP%" 1 weeks > "%W%\out.txt"
%EXPECT% 3 unknown unit
>"%W%\want.txt" echo DUECHECK: unit 'weeks' bad; must be one of days, hours, minutes or seconds
%SAME% "%W%\out.txt" "%W%\want.txt" unit message
if exist "%STAMP%" %FAIL% a bad unit wrote the stamp

"%TOOL%" "%STAMP%" 1 days > "%W%\out.txt"
%EXPECT% 1 no stamp yet
if not exist "%STAMP%" %FAIL% the stamp was not written
"%TOOL%" "%STAMP%" 1 days > "%W%\out.txt"
%EXPECT% 0 stamped a moment ago
"%TOOL%" "%STAMP%" 1 Hours > nul
%EXPECT% 0 stamped a moment ago, in hours
type nul > "%W%\none.txt"
%SAME% "%W%\out.txt" "%W%\none.txt" quiet answers

rem A stamp from 1970 is long due; read-only, it cannot take the new time.
>"%STAMP%" echo 100000
copy /b "%STAMP%" "%W%\old.stp" > nul
attrib +r "%STAMP%"
"%TOOL%" "%STAMP%" 10 minutes > "%W%\out.txt"
%EXPECT% 1 read-only stamp
>"%W%\want.txt" echo DUECHECK: can't update '%STAMP%'
%SAME% "%W%\out.txt" "%W%\want.txt" update message
%SAME% "%STAMP%" "%W%\old.stp" read-only stamp
attrib -r "%STAMP%"
"%TOOL%" "%STAMP%" 10 minutes > nul
%EXPECT% 1 old stamp
"%TOOL%" "%STAMP%" 10 minutes > nul
%EXPECT% 0 renewed stamp

"%TOOL%" "%W%\absent\x.stp" 1 > "%W%\out.txt"
%EXPECT% 1 stamp in a missing directory
>"%W%\want.txt" echo DUECHECK: can't update '%W%\absent\x.stp'
%SAME% "%W%\out.txt" "%W%\want.txt" update message

if defined FAILED exit /b 1
echo duecheck.bat: all passed
exit /b 0
