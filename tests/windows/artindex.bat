@echo off
rem ARTINDEX run from a batch file, its answers told apart by IF ERRORLEVEL.
rem artindex.bat BINDIR WORKDIR
setlocal
set BIN=%~1
set TOOL=%BIN%\artindex.exe
set W=%~2
set S=%W%\spool
set N=%W%\news
set EXPECT=call "%~dp0expect.bat"
set SAME=call "%~dp0same.bat"
set FAIL=call "%~dp0fail.bat"
set FAILED=
if exist "%W%" rmdir /s /q "%W%"
mkdir "%S%\comp\lang" "%S%\secret" "%S%\sysdir" "%N%"

"%TOOL%" > "%W%\out.txt"
%EXPECT% 2 no arguments
>"%W%\want.txt" echo ARTINDEX: Correct usage is 'artindex spooldir newsdir'
%SAME% "%W%\out.txt" "%W%\want.txt" usage message
"%TOOL%" "%S%" > nul
%EXPECT% 2 one argument

rem One visible article a level, so that the order is the walk's alone.
>"%S%\top.txt" echo Message-ID: ^<top@a^>
>"%S%\comp\art.TXT" echo message-id:   ^<mixed@b^>
>"%S%\comp\lang\deep.txt" echo Message-ID: ^<deep@c^>
attrib +r "%S%\comp\lang\deep.txt"
rem Windows' own patterns would match this one by its short alias LONG~1.TXT.
>"%S%\comp\lang\long.txtx" echo Message-ID: ^<alias@never^>
>"%S%\hidden.txt" echo Message-ID: ^<hidden@never^>
attrib +h "%S%\hidden.txt"
>"%S%\system.txt" echo Message-ID: ^<system@never^>
attrib +s "%S%\system.txt"
>"%S%\secret\inner.txt" echo Message-ID: ^<in-hidden@never^>
attrib +h "%S%\secret"
>"%S%\sysdir\inner.txt" echo Message-ID: ^<in-system@never^>
attrib +s "%S%\sysdir"
>"%W%\want.txt" echo ^<top@a^>
>>"%W%\want.txt" echo ^<mixed@b^>
>>"%W%\want.txt" echo ^<deep@c^>
type nul > "%W%\none.txt"

"%TOOL%" "%S%" "%N%" > "%W%\out.txt"
%EXPECT% 0 rebuild
%SAME% "%N%\history" "%W%\want.txt" history
%SAME% "%W%\out.txt" "%W%\none.txt" rebuild output
if exist "%N%\history.lck" %FAIL% rebuild left its lock

type nul > "%N%\history.lck"
"%TOOL%" "%S%" "%N%" > "%W%\out.txt"
%EXPECT% 1 lock held
>"%W%\lockmsg.txt" echo ARTINDEX: Could not lock history file '%N%\history'
%SAME% "%W%\out.txt" "%W%\lockmsg.txt" lock message
%SAME% "%N%\history" "%W%\want.txt" history under a held lock
if not exist "%N%\history.lck" %FAIL% the held lock was removed
del "%N%\history.lck"

attrib +r "%N%\history"
"%TOOL%" "%S%" "%N%" > "%W%\out.txt"
%EXPECT% 3 read-only history
>"%W%\openmsg.txt" echo ARTINDEX: Could not open history file '%N%/history'
%SAME% "%W%\out.txt" "%W%\openmsg.txt" open message
%SAME% "%N%\history" "%W%\want.txt" read-only history
if exist "%N%\history.lck" %FAIL% read-only history left the lock
attrib -r "%N%\history"

"%TOOL%" "%S%" "%W%\absent" > nul
%EXPECT% 1 missing news directory
if exist "%W%\absent" %FAIL% the missing news directory was made

if defined FAILED exit /b 1
echo artindex.bat: all passed
exit /b 0
