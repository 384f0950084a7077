@echo off
rem Nightly upkeep of a news spool, as a Windows batch file.
rem maintenance.bat SPOOLDIR NEWSDIR STAMPFILE [WINDOW]
rem Inside the daily WINDOW (02:00-05:00 unless given) and at most once a
rem day, by the stamp file: clears the lock of a rebuild that was cut short,
rem then rebuilds the history. Exit status 0 when done or nothing was due,
rem 1 when a rebuild holds the lock, 2 on trouble.
setlocal
set SPOOL=%~1
set NEWS=%~2
set STAMP=%~3
set WINDOW=%~4
if "%WINDOW%"=="" set WINDOW=02:00-05:00

hourgate %WINDOW%
if errorlevel 2 goto trouble
if not errorlevel 1 goto idle

duecheck "%STAMP%" 1 days
if errorlevel 2 goto trouble
if not errorlevel 1 goto idle

unjammer "%NEWS%"
artindex "%SPOOL%" "%NEWS%"
if errorlevel 2 goto trouble
if errorlevel 1 goto busy
echo maintenance: history rebuilt
exit /b 0

:idle
echo maintenance: nothing due
exit /b 0

:busy
echo maintenance: the history is being rebuilt already
exit /b 1

:trouble
echo maintenance: failed
exit /b 2
