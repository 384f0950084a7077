@echo off
rem HOURGATE run from a batch file, its answers told apart by IF ERRORLEVEL.
rem hourgate.bat BINDIR WORKDIR
setlocal
set BIN=%~1
set TOOL=%BIN%\hourgate.exe
set W=%~2
set EXPECT=call "%~dp0expect.bat"
set SAME=call "%~dp0same.bat"
set FAIL=call "%~dp0fail.bat"
set FAILED=
if exist "%W%" rmdir /s /q "%W%"
mkdir "%W%"

"%TOOL%" > "%W%\out.txt"
%EXPECT% 2 no arguments
>"%W%\want.txt" echo HOURGATE: correct usage is 'HOURGATE hh:mm-hh:mm'
%SAME% "%W%\out.txt" "%W%\want.txt" usage message
"%TOOL%" 01:00-02:00 03:00-04:00 > nul
%EXPECT% 2 two windows
"%TOOL%" noon > "%W%\out.txt"
%EXPECT% 3 bad window
>"%W%\want.txt" echo HOURGATE: invalid syntax in time range... should be hh:mm-hh:mm
%SAME% "%W%\out.txt" "%W%\want.txt" syntax message

"%TOOL%" 00:00-00:00
%EXPECT% 1 the whole day
"%TOOL%" 13:30-13:30
%EXPECT% 1 equal ends: the whole day

rem Of the 24 windows of one hour each, the present time lies in exactly one
rem (two if the hour turns while they are asked).
set INSIDE=0
set OUTSIDE=0
for %%w in (
    00:00-01:00 01:00-02:00 02:00-03:00 03:00-04:00 04:00-05:00 05:00-06:00
    06:00-07:00 07:00-08:00 08:00-09:00 09:00-10:00 10:00-11:00 11:00-12:00
    12:00-13:00 13:00-14:00 14:00-15:00 15:00-16:00 16:00-17:00 17:00-18:00
    18:00-19:00 19:00-20:00 20:00-21:00 21:00-22:00 22:00-23:00 23:00-00:00
) do (
    "%TOOL%" %%w
    if errorlevel 2 %FAIL% %%w gave an error status
    if errorlevel 1 set /a INSIDE+=1
    if not errorlevel 1 set /a OUTSIDE+=1
)
if %INSIDE% LSS 1 %FAIL% the present lies in no hour
if %INSIDE% GTR 2 %FAIL% the present lies in %INSIDE% hours
if %OUTSIDE% LSS 22 %FAIL% only %OUTSIDE% hours lie outside

if defined FAILED exit /b 1
echo hourgate.bat: all passed
exit /b 0
