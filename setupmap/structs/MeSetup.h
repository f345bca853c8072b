// Management engine setup options: the data of the "MeSetup" variable.
// Byte-packed, fields in declaration order: this is the layout of the
// variable's data. The setup field map's table for it is generated from this
// file at build time (setupmap/gen_field_tables.py); see docs/setup-fields.md.
#pragma once
#include "efi_types.h"

#pragma pack(push, 1)
typedef struct {
  // Layout revision of this structure, then of the option set
  UINT8  MeSetupRevision;
  UINT8  Revision;
  // Firmware and HECI behaviour
  UINT8  MeFirmwareInfo;
  UINT8  MeImageType;
  UINT8  MeFwDowngrade;
  UINT8  CommsHubEnable;
  UINT8  HeciTimeouts;
  UINT8  DidInitStat;
  UINT8  DisableCpuReplacedPolling;
  UINT8  DisableMessageCheck;
  UINT8  SkipMbpHob;
  UINT8  HeciCommunication2;
  UINT8  KtDeviceEnable;
  UINT8  DisableD0I3SettingForHeci;
  UINT8  MctpBroadcastCycle;
  UINT8  ChangeEps;
  UINT8  UnconfigOnRtcAvailable;
  UINT8  MeUnconfigOnRtcClear;
  UINT8  CoreBiosDoneEnabled;
  UINT8  EndOfPostMessage;
  UINT8  MeJhiSupport;
  // AMT, MEBx and the platform watchdog
  UINT8  Amt;
  UINT8  AmtbxHotKeyPressed;
  UINT8  AmtbxSelectionScreen;
  UINT8  HideUnConfigureMeConfirm;
  UINT8  MebxDebugMsg;
  UINT8  UnConfigureMe;
  UINT8  AmtCiraRequest;
  UINT8  AmtCiraTimeout;
  UINT8  UsbProvision;
  UINT8  FwProgress;
  UINT8  AsfSensorsTable;
  UINT8  WatchDogEnabled;
  UINT16 WatchDogTimerOs;
  UINT16 WatchDogTimerBios;
  // Remote boot, measured boot and platform erase
  UINT8  MebxNonUiTextMode;
  UINT8  MebxUiTextMode;
  UINT8  MebxGraphicsMode;
  UINT8  ExtendMeMeasuredBoot;
  UINT8  AutoArbSvnCommit;
  UINT8  BiosReflash;
  UINT8  BiosSetup;
  UINT8  BiosPause;
  UINT8  SecureBootExposureToFw;
  UINT8  vProTbtDock;
  UINT8  MacPassThrough;
  UINT8  OcrBootHttps;
  UINT8  OcrBootPba;
  UINT8  OcrBootWinRe;
  UINT8  OcrAmtDisSecBoot;
  UINT8  EnableRpe;
  UINT8  RpeSsdEraseRealMode;
  UINT8  CseDataResilience;
} ME_SETUP;
#pragma pack(pop)
