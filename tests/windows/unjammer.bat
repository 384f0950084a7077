@echo off
rem UNJAMMER run from a batch file, its answers told apart by IF ERRORLEVEL.
rem unjammer.bat BINDIR WORKDIR
setlocal
set BIN=%~1
set TOOL=%BIN%\unjammer.exe
set W=%~2
set S=%W%\spool
set EXPECT=call "%~dp0expect.bat"
set SAME=call "%~dp0same.bat"
set FAIL=call "%~dp0fail.bat"
set FAILED=
if exist "%W%" rmdir /s /q "%W%"
mkdir "%S%\g\h" "%S%\hid"

>"%W%\usage.txt" echo UNJAMMER: Correct usage is 'unjammer spooldir'
"%TOOL%" > "%W%\out.txt"
%EXPECT% 2 no arguments
%SAME% "%W%\out.txt" "%W%\usage.txt" usage message
"%TOOL%" -v > "%W%\out.txt"
%EXPECT% 2 the option alone
%SAME% "%W%\out.txt" "%W%\usage.txt" usage message after -v
"%TOOL%" "%S%" "%S%" > nul
%EXPECT% 2 two directories

rem One visible lock a level, so that the order is the walk's alone.
type nul > "%S%\a.lck"
type nul > "%S%\g\B.LCK"
type nul > "%S%\g\h\stuck.lck"
attrib +r "%S%\g\h\stuck.lck"
type nul > "%S%\hidden.lck"
attrib +h "%S%\hidden.lck"
type nul > "%S%\system.lck"
attrib +s "%S%\system.lck"
type nul > "%S%\hid\inner.lck"
attrib +h "%S%\hid"
rem Windows' own patterns would match this one by its short alias LONG~1.LCK.
type nul > "%S%\g\long.lckx"
type nul > "%S%\g\keep.txt"

"%TOOL%" -v "%S%" > "%W%\out.txt"
%EXPECT% 0 sweep
>"%W%\want.txt" echo UNJAMMER: deleting '%S%/a.lck'
>>"%W%\want.txt" echo UNJAMMER: deleting '%S%/g/B.LCK'
>>"%W%\want.txt" echo UNJAMMER: deleting '%S%/g/h/stuck.lck'
%SAME% "%W%\out.txt" "%W%\want.txt" sweep messages
for %%F in (a.lck g\B.LCK) do if exist "%S%\%%F" %FAIL% %%F was not swept
for %%F in (g\h\stuck.lck hidden.lck system.lck hid\inner.lck g\long.lckx g\keep.txt) do (
    if not exist "%S%\%%F" %FAIL% %%F was swept
)

"%TOOL%" -v "%W%\absent" > "%W%\out.txt"
%EXPECT% 0 missing spool directory
type nul > "%W%\none.txt"
%SAME% "%W%\out.txt" "%W%\none.txt" output for a missing spool

if defined FAILED exit /b 1
echo unjammer.bat: all passed
exit /b 0
