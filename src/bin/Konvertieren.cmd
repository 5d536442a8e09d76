@echo off
rem Startet kavo_converter_sage im Ordner dieser Datei, auch auf einem
rem Netzlaufwerk (\\server\freigabe: pushd gibt ihm fuer die Dauer des Laufs
rem einen Laufwerksbuchstaben), sagt, wie der Lauf ausging, und laesst das
rem Fenster offen, bis eine Taste gedrueckt wird. Beide Dateien gehoeren in
rem den Export-Ordner; gestartet wird mit Doppelklick auf diese Datei.
rem Nur ASCII, damit jede Codepage es gleich zeigt.
setlocal EnableExtensions DisableDelayedExpansion
pushd "%~dp0" 2>nul
if errorlevel 1 goto no_folder
if not exist "kavo_converter_sage.exe" goto no_exe
echo Umgewandelt wird der Ordner "%CD%".
echo.
"kavo_converter_sage.exe"
set "STATUS=%ERRORLEVEL%"
echo.
if not "%STATUS%"=="0" goto failed
rem Ohne log.txt (ein Ordner dieses Namens) bleibt nur der Code des Laufs.
if not exist "log.txt" goto succeeded
if exist "log.txt\*" goto succeeded
find "    No files written, no entries found" < "log.txt" >nul 2>nul
if not errorlevel 1 goto nothing_found
rem Jede uebersprungene Datei: eine Zeile "Reading file ..." und danach
rem "Error while reading file, skipping it: ...". log.txt liest der Lauf
rem selbst mit; weist er es ab, zitiert die Meldung seine erste Zeile, und
rem die Zeile des Starts steht zweimal darin.
set "SKIPPED=0"
set "STARTS=0"
set "PENDING="
for /f "usebackq tokens=3,4 delims= " %%A in ("log.txt") do (
  if "%%A %%B"=="Error while" if defined PENDING set /a SKIPPED+=1 >nul
  if "%%A %%B"=="Error while" set "PENDING="
  if "%%A"=="Found" set "PENDING="
  if "%%A %%B"=="Reading file" set "PENDING=1"
)
for /f "delims=" %%L in ('find "Starting kavo Sage converter (version" ^< "log.txt"') do set /a STARTS+=1 >nul
if %STARTS% GEQ 2 set /a SKIPPED-=1 >nul
if %SKIPPED% GTR 0 goto skipped
:succeeded
echo Die Umwandlung war erfolgreich. Die Zusammenfassungen liegen in diesem Ordner.
goto done
:nothing_found
echo Es wurde keine Zusammenfassung geschrieben: in keiner Datei wurden Buchungszeilen gefunden.
goto done
:skipped
echo Die Umwandlung ist durchgelaufen, aber Dateien uebersprungen: %SKIPPED%. Die Gruende stehen oben und in log.txt.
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
