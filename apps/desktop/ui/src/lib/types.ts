export interface EngineSnapshot {
  micDevice: string | null;
  privacyMode: string;
  promptMode: string;
  transcriptionEndpoint: string;
  dictionaryTerms: string[];
  isRecording: boolean;
  isProcessing: boolean;
  hotkeyMode: string;
  hotkey: string;
  hasApiToken: boolean;
  showDictationIndicator: boolean;
  status: string;
  /** The last dictation's failure text; absent after a success. */
  failure?: string | null;
}

export interface SettingsPayload {
  snapshot: EngineSnapshot | null;
  microphones: string[];
  startWithWindows: boolean;
}

export interface OnboardingStatus {
  isMacos: boolean;
  completed: boolean;
  accessibilityTrusted: boolean;
  microphoneGranted: boolean;
  /** What does not work in this desktop session and what to do; absent when everything works. */
  desktopNotices?: string[];
  /** Where the hotkey comes from on this desktop, for the settings' shortcut section; absent on X11. */
  hotkeyHint?: string;
  /**
   * Where the paste keystroke needs the desktop's consent (GNOME, KDE Plasma on Wayland): "asking",
   * "given", "refused", "unavailable" or "failed"; absent elsewhere.
   */
  desktopConsent?: string;
}

export interface AccountStatus {
  connected: boolean;
  email: string | null;
  name: string | null;
}

/** The settings change save_settings takes: only the members sent change. */
export interface SaveSettingsInput {
  micDevice?: string | null;
  promptMode?: string;
  transcriptionEndpoint?: string;
  dictionaryTerms?: string[];
  hotkeyMode?: string;
  hotkey?: string;
  apiToken?: string;
  showDictationIndicator?: boolean;
  startWithWindows?: boolean;
  onboardingCompleted?: boolean;
}

export interface HistoryEntry {
  id: string;
  text: string;
  promptMode: string;
  wordCount: number;
  durationSecs: number;
  createdAt: string;
}

export interface HistoryStats {
  totalWords: number;
  totalDurationSecs: number;
  timeSavedMinutes: number;
  wordsPerMinute: number;
  speedMultiplier: number;
  weekMinutes: number[];
  weekWords: number[];
  recentTotalMinutes: number;
}
