; A stand-in installer for the hand-off tests under Wine: it installs nothing and records the
; command line it was started with (NSIS's $CMDLINE, UTF-16) in the file the environment
; variable TSY_TEST_INSTALLER_RECORD names, written beside it and renamed into place.
;   makensis -DOUT=<recorder.exe> recorder.nsi
; A 64-bit installer: the test's Wine runs 64-bit programs only.
Target amd64-unicode
Name "Tessaly installer recorder"
OutFile "${OUT}"
RequestExecutionLevel user
SilentInstall silent

Section
  ReadEnvStr $0 TSY_TEST_INSTALLER_RECORD
  StrCmp $0 "" done
  FileOpen $1 "$0.part" w
  FileWriteUTF16LE $1 $CMDLINE
  FileClose $1
  Rename "$0.part" "$0"
  done:
SectionEnd
