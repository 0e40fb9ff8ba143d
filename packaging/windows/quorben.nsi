; The Windows installer: quorben-setup-<version>.exe, built by
; scripts/windows/build.sh with makensis -DVERSION=... -DBUILD=... -DOUTFILE=...
; A 64-bit installer for the 64-bit programs; they are linked statically, so
; no DLL travels with them.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

Name "Quorben ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quorben"
InstallDirRegKey HKLM "Software\Quorben" "InstallDir"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorben"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Quorben"
  SetRegView 64
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BUILD}/src/app/quorben.exe"
  File "${BUILD}/src/cli/quorben-cli.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; "Quorben" starts the window with --menu-start, which makes it work in
  ; Documents\Quorben (the installed folder is not for files); the command
  ; prompt opens in Documents with the tool on its PATH.
  CreateDirectory "$SMPROGRAMS\Quorben"
  SetOutPath "$DOCUMENTS"
  CreateShortcut "$SMPROGRAMS\Quorben\Quorben.lnk" "$INSTDIR\quorben.exe" "--menu-start" "$INSTDIR\quorben.exe" 0
  CreateShortcut "$SMPROGRAMS\Quorben\Quorben command prompt.lnk" "$SYSDIR\cmd.exe" \
    '/k "set PATH=$INSTDIR;%PATH% && quorben-cli --help"'
  CreateShortcut "$SMPROGRAMS\Quorben\Uninstall Quorben.lnk" "$INSTDIR\uninstall.exe"
  SetOutPath "$INSTDIR"

  WriteRegStr HKLM "Software\Quorben" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quorben"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quorben"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only what the installer put there: the operators' files live in their own
; working folders and stay.
Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Delete "$INSTDIR\quorben.exe"
  Delete "$INSTDIR\quorben-cli.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Quorben\Quorben.lnk"
  Delete "$SMPROGRAMS\Quorben\Quorben command prompt.lnk"
  Delete "$SMPROGRAMS\Quorben\Uninstall Quorben.lnk"
  RMDir "$SMPROGRAMS\Quorben"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\Quorben"
SectionEnd
