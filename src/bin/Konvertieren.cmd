@echo off
rem Startet kavo_converter_sage im Ordner dieser Datei und laesst das Fenster
rem offen, bis eine Taste gedrueckt wird. Beide Dateien gehoeren in den
rem Export-Ordner; gestartet wird mit Doppelklick auf diese Datei.
setlocal
cd /d "%~dp0"
"%~dp0kavo_converter_sage.exe"
set "STATUS=%ERRORLEVEL%"
echo.
if "%STATUS%"=="0" (
  echo Die Umwandlung war erfolgreich. Die Zusammenfassungen liegen in diesem Ordner.
) else (
  echo Die Umwandlung ist fehlgeschlagen ^(Fehlercode %STATUS%^). Bitte die Meldung oben prÅfen.
)
pause
exit /b %STATUS%
