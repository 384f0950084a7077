@echo off
rem The maintenance script over a small spool, with the tools on PATH.
rem maintenance_test.bat BINDIR WORKDIR
setlocal
set BIN=%~1
set PATH=%BIN%;%PATH%
set W=%~2
set S=%W%\spool
set N=%W%\news
set STAMP=%W%\nightly.stp
rem Each run in a cmd of its own, as a scheduler starts the script, so that
rem its exit status is the errorlevel seen here.
set SCRIPT="%~dp0maintenance.bat" "%S%" "%N%" "%STAMP%"
set EXPECT=call "%~dp0expect.bat"
set SAME=call "%~dp0same.bat"
set FAIL=call "%~dp0fail.bat"
set FAILED=
if exist "%W%" rmdir /s /q "%W%"
mkdir "%S%\rec\arts" "%N%"
>"%S%\rec\arts\1.txt" echo Message-ID: ^<first@example^>
>"%S%\rec\arts\2.txt" echo Subject: none
>"%W%\want.txt" echo ^<first@example^>
>"%W%\rebuilt.txt" echo maintenance: history rebuilt
>"%W%\idle.txt" echo maintenance: nothing due

rem A window that hourgate cannot read is trouble, and nothing is stamped.
cmd /c "%SCRIPT% late" > "%W%\out.txt"
%EXPECT% 2 a window hourgate cannot read
if exist "%STAMP%" %FAIL% a bad window stamped
cmd /c "%SCRIPT% 03:00-03:00" > "%W%\out.txt"
%EXPECT% 0 whole-day window
%SAME% "%W%\out.txt" "%W%\rebuilt.txt" first run
%SAME% "%N%\history" "%W%\want.txt" first history

rem Once a day: the second run finds nothing due.
del "%N%\history"
cmd /c "%SCRIPT% 00:00-00:00" > "%W%\out.txt"
%EXPECT% 0 second run
%SAME% "%W%\out.txt" "%W%\idle.txt" second run
if exist "%N%\history" %FAIL% the second run rebuilt

rem A lock left by a rebuild that was cut short is cleared before the next.
del "%STAMP%"
type nul > "%N%\history.lck"
cmd /c "%SCRIPT% 00:00-00:00" > "%W%\out.txt"
%EXPECT% 0 run after an interrupted rebuild
%SAME% "%N%\history" "%W%\want.txt" history after the stale lock
if exist "%N%\history.lck" %FAIL% the stale lock stayed

rem A history file that cannot be written is trouble, and frees the lock.
del "%STAMP%"
attrib +r "%N%\history"
cmd /c "%SCRIPT% 00:00-00:00" > "%W%\out.txt"
%EXPECT% 2 read-only history
if exist "%N%\history.lck" %FAIL% a failed rebuild kept the lock
attrib -r "%N%\history"

if defined FAILED exit /b 1
echo maintenance_test.bat: all passed
exit /b 0
