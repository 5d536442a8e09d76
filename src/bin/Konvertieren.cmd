@echo off
rem Startet kavo_converter_sage im Ordner dieser Datei, auch auf einem
rem Netzlaufwerk (\\server\freigabe: pushd gibt ihm fuer die Dauer des Laufs
rem einen Laufwerksbuchstaben), sagt, wie der Lauf ausging, und laesst das
rem Fenster offen, bis eine Taste gedrueckt wird. Beide Dateien gehoeren in
rem den Export-Ordner; gestartet wird mit Doppelklick auf diese Datei.
rem Nur ASCII, damit jede Codepage es gleich zeigt.
setlocal EnableExtensions DisableDelayedExpansion
rem Das find des Systems, nicht eines, das ein anderes Programm in den PATH
rem gelegt hat.
set "FIND=%SystemRoot%\System32\find.exe"
if not exist "%FIND%" set "FIND=find"
pushd "%~dp0" 2>nul
if errorlevel 1 goto no_folder
if not exist "kavo_converter_sage.exe" goto no_exe
echo Umgewandelt wird der Ordner "%CD%".
echo.
rem Das log.txt des letzten Laufs geht vorher, damit am Ende nur dieser Lauf
rem spricht. Bleibt es stehen (in einem anderen Programm geoeffnet oder
rem schreibgeschuetzt), laesst sich nicht sagen, wie der Lauf ausging.
set "OLD_LOG="
if exist "log.txt\*" goto run
if exist "log.txt" del /q "log.txt" >nul 2>nul
if exist "log.txt" set "OLD_LOG=1"
:run
".\kavo_converter_sage.exe"
set "STATUS=%ERRORLEVEL%"
echo.
if not "%STATUS%"=="0" goto failed
if defined OLD_LOG goto log_held
rem Ohne log.txt dieses Laufs (ein Ordner dieses Namens, oder es liess sich
rem nicht anlegen) laesst sich nicht sagen, ob Dateien uebersprungen wurden.
if exist "log.txt\*" goto no_log
if not exist "log.txt" goto no_log
rem Jede uebersprungene Datei: eine Zeile "Reading file ..." und danach
rem "Error while reading file, skipping it: ...".
set "SKIPPED=0"
set "PENDING="
for /f "usebackq tokens=3,4 delims= " %%A in ("log.txt") do (
  if "%%A %%B"=="Error while" if defined PENDING set /a SKIPPED+=1 >nul
  if "%%A %%B"=="Error while" set "PENDING="
  if "%%A"=="Found" set "PENDING="
  if "%%A %%B"=="Reading file" set "PENDING=1"
)
rem log.txt liest der Lauf selbst mit; weist er es ab, zitiert die Meldung
rem seine erste Zeile, die Startzeile dieses Laufs: diese eine Abweisung
rem zaehlt nicht. Ein altes log.txt in einem Unterordner zitiert die Zeile
rem eines frueheren Laufs und zaehlt.
set "FIRST="
for /f "usebackq delims=" %%L in ("log.txt") do if not defined FIRST set "FIRST=%%L"
if not defined FIRST goto counted
"%FIND%" "Line is invalid" <"log.txt" | "%FIND%" "%FIRST%" >nul 2>nul
if not errorlevel 1 set /a SKIPPED-=1 >nul
:counted
if %SKIPPED% GTR 0 goto skipped
"%FIND%" "    No files written, no entries found" <"log.txt" >nul 2>nul
if not errorlevel 1 goto nothing_found
:succeeded
echo Die Umwandlung war erfolgreich. Die Zusammenfassungen liegen in diesem Ordner.
goto done
:nothing_found
echo Es wurde keine Zusammenfassung geschrieben: in keiner Datei wurden Buchungszeilen gefunden.
goto done
:skipped
echo Die Umwandlung ist durchgelaufen, aber Dateien uebersprungen: %SKIPPED%. Die Gruende stehen oben und in log.txt.
goto done
:log_held
echo Die Umwandlung ist durchgelaufen; ob Dateien uebersprungen wurden, laesst sich nicht sagen: log.txt ist in einem anderen Programm geoeffnet oder schreibgeschuetzt. Die Meldungen stehen oben.
goto done
:no_log
echo Die Umwandlung ist durchgelaufen; ob Dateien uebersprungen wurden, laesst sich nicht sagen: log.txt konnte nicht geschrieben werden. Die Meldungen stehen oben.
goto done
:failed
echo Die Umwandlung ist fehlgeschlagen (Fehlercode %STATUS%). Bitte die Meldung oben pruefen.
:done
popd
pause
exit /b %STATUS%
:no_folder
echo Der Ordner "%~dp0" kann nicht geoeffnet werden; es wurde nichts umgewandelt.
pause
exit /b 1
:no_exe
echo Neben Konvertieren.cmd fehlt kavo_converter_sage.exe im Ordner "%CD%"; es wurde nichts umgewandelt.
popd
pause
exit /b 1
