; The Windows setup program of Tessaly: a per-user install (no administrator rights) into the
; user's programs folder under Local AppData, a Start-menu shortcut, and an uninstaller
; registered for the user in "Apps & features". Made with makensis from the staged program
; (see packaging/windows/CMakeLists.txt), which defines:
;   VERSION      the program's version, e.g. 0.1.0
;   STAGE        the folder whose contents are installed; it lists them, folders last and
;                deepest first, in "installed-files.txt", which is installed with them
;   ICON         the program's icon
;   OUTFILE      the setup program to write
;   COMPRESSOR   optional, the compressor (default lzma: the smallest; tests take zlib, which
;                packs 87 MB of Node.js in a tenth of the time)
;   CODESIGN     optional, the signing command (packaging/windows/codesign), which signs the
;                uninstaller as it is packed (the setup program is signed once made)
;
; Command line, besides NSIS's own /S (silent) and /D=<folder> (last):
;   /P           passive: progress only, no questions
;   /R           start Tessaly when done
;   /UPDATE      an update of the installed program: its folder and shortcuts stay
;   /ARGS ...    everything after it: the arguments Tessaly is started with (with /R)
; The uninstaller leaves the user's data unless asked: in its dialog, or with /REMOVEDATA.

Unicode true
Target amd64-unicode
!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif
SetCompressor /SOLID ${COMPRESSOR}
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all
!ifdef CODESIGN
  !uninstfinalize '"${CODESIGN}" "Tessaly uninstaller" "%1"' = 0
!endif

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "MUI2.nsh"
!include "TextFunc.nsh"
!include "WordFunc.nsh"

!define PRODUCT "Tessaly"
!define PUBLISHER "Mallowfen"
!define IDENTIFIER "com.mallowfen.tsy-desktop"
!define PROGRAM "tsy-desktop.exe"
!define RUNTIME "tsy-runtime.exe"
!define MANIFEST "installed-files.txt"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; The Evergreen WebView2 Runtime's client key (per machine, and per user where installed so).
!define WEBVIEW2_KEY "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"
; How long the setup waits for a running Tessaly to end before it replaces its files.
!define WAIT_SECONDS 60

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Var Passive
Var Update
Var StartWhenDone
Var LaunchArgs
Var RemoveData

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassiveOrUpdate
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartTessaly
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Splits the command line at "/ARGS": the options before it, Tessaly's arguments after it
; (an argument of Tessaly's that looks like an option of ours is not taken for one).
Function ReadCommandLine
  ${GetParameters} $0
  ${WordFind} "$0" "/ARGS" "E+1{" $1
  ${If} ${Errors}
    StrCpy $1 $0
    StrCpy $LaunchArgs ""
  ${Else}
    ${WordFind} "$0" "/ARGS" "+1}" $LaunchArgs
    ; The one blank that separates /ARGS from the first argument.
    StrCpy $2 $LaunchArgs 1
    ${If} $2 == " "
      StrCpy $LaunchArgs $LaunchArgs "" 1
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} "$1" "/P" $2
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} "$1" "/UPDATE" $2
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ClearErrors
  ${GetOptions} "$1" "/R" $2
  ${IfNot} ${Errors}
    StrCpy $StartWhenDone 1
  ${EndIf}
  ClearErrors
FunctionEnd

Function .onInit
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $StartWhenDone 0
  Call ReadCommandLine
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
  Call CheckWebView2
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Function SkipWhenPassiveOrUpdate
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

; Tessaly shows its windows with the Microsoft Edge WebView2 Runtime, which Windows 11 and
; most Windows 10 machines have. Without it the program would start and only say so.
Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_KEY}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_KEY}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ${If} ${Silent}
    ${OrIf} $Passive == 1
      Return
    ${EndIf}
    MessageBox MB_OKCANCEL|MB_ICONINFORMATION "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nGet the Evergreen Runtime from Microsoft at ${WEBVIEW2_DOWNLOAD} and install it, before or after ${PRODUCT}.$\r$\n$\r$\nInstall ${PRODUCT} now?" IDOK +2
      Quit
  ${EndIf}
FunctionEnd

; A running Tessaly (an update hands over to this setup and then ends) keeps its files open:
; wait until they can be replaced.
!macro WaitForTessaly un
Function ${un}WaitForTessaly
  StrCpy $1 0
  ${Do}
    ClearErrors
    ${If} ${FileExists} "$INSTDIR\${PROGRAM}"
      FileOpen $0 "$INSTDIR\${PROGRAM}" a
      ${IfNot} ${Errors}
        FileClose $0
        ClearErrors
        ${If} ${FileExists} "$INSTDIR\${RUNTIME}"
          FileOpen $0 "$INSTDIR\${RUNTIME}" a
          ${IfNot} ${Errors}
            FileClose $0
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${EndIf}
    ${IfNot} ${Errors}
      Return
    ${EndIf}
    ${If} $1 >= ${WAIT_SECONDS}
      ${If} ${Silent}
      ${OrIf} $Passive == 1
        DetailPrint "${PRODUCT} is still running; nothing was changed."
        SetErrorLevel 5
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running. Close it, then choose Retry." IDRETRY +3
        SetErrorLevel 5
        Quit
      StrCpy $1 0
    ${EndIf}
    Sleep 1000
    IntOp $1 $1 + 1
  ${Loop}
FunctionEnd
!macroend
!insertmacro WaitForTessaly ""
!insertmacro WaitForTessaly "un."

; Removes what the installed version's manifest lists, itself last: the files, then the
; folders that are empty then. Installed files only, whatever else the folder holds.
!macro RemoveInstalled un
Function ${un}RemoveInstalled
  ClearErrors
  FileOpen $0 "$INSTDIR\${MANIFEST}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $0 $1
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${TrimNewLines} "$1" $1
    StrCpy $2 $1 "" -1
    ${If} $1 == ""
      ${Continue}
    ${ElseIf} $2 == "\"
      RMDir "$INSTDIR\$1"
    ${Else}
      Delete "$INSTDIR\$1"
    ${EndIf}
  ${Loop}
  FileClose $0
  Delete "$INSTDIR\${MANIFEST}"
FunctionEnd
!macroend
!insertmacro RemoveInstalled ""
!insertmacro RemoveInstalled "un."

Function StartTessaly
  Exec '"$INSTDIR\${PROGRAM}" $LaunchArgs'
FunctionEnd

Section "Tessaly"
  SetShellVarContext current
  Call WaitForTessaly
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ; The previous version's files go first, so that none it had and this one has not stays.
  Call RemoveInstalled
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ${If} $Update == 0
  ${OrIfNot} ${FileExists} "$SMPROGRAMS\${PRODUCT}.lnk"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}"
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $StartWhenDone == 1
    Call StartTessaly
  ${EndIf}
SectionEnd

Function un.onInit
  StrCpy $Passive 0
  StrCpy $RemoveData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} "$0" "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove your ${PRODUCT} data (the work kept by its backend, its settings and its event log)?" IDNO +2
      StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.WaitForTessaly
  Call un.RemoveInstalled
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${If} $RemoveData == 1
    RMDir /r "$APPDATA\${IDENTIFIER}"
    RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
  ${EndIf}
SectionEnd
