// Development substitute for the native shell: lets the pages run in an ordinary browser
// (vite dev server) with plausible answers kept in memory. Never used inside the shell.
const snapshot: Record<string, unknown> = {
  micDevice: null,
  privacyMode: 'high',
  promptMode: 'fast',
  transcriptionEndpoint: __VOXTERA_WORKER_ORIGIN__,
  dictionaryTerms: ['Voxtera'],
  isRecording: false,
  isProcessing: false,
  hotkeyMode: 'hold',
  hotkey: 'Right Ctrl',
  hasApiToken: false,
  showDictationIndicator: true,
  status: 'Pronto',
};
const state = {
  microphones: ['Microfone embutido', 'Headset USB'],
  startWithWindows: false,
  onboardingCompleted: true,
};

function payload() {
  return { snapshot: { ...snapshot }, microphones: [...state.microphones], startWithWindows: state.startWithWindows };
}

export async function devInvoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  switch (cmd) {
    case 'get_settings_state':
      return payload();
    case 'get_engine_snapshot':
      return { ...snapshot };
    case 'save_settings': {
      const input = (args.input ?? {}) as Record<string, unknown>;
      for (const key of ['micDevice', 'promptMode', 'dictionaryTerms', 'hotkeyMode', 'hotkey', 'showDictationIndicator']) {
        if (key in input && (input[key] !== null || key === 'micDevice')) snapshot[key] = input[key];
      }
      if (typeof input.apiToken === 'string') {
        snapshot.hasApiToken = input.apiToken.trim() !== '';
        if (!snapshot.hasApiToken) snapshot.promptMode = 'fast';
      }
      if (typeof input.startWithWindows === 'boolean') state.startWithWindows = input.startWithWindows;
      if (typeof input.onboardingCompleted === 'boolean') state.onboardingCompleted = input.onboardingCompleted;
      return payload();
    }
    case 'get_onboarding_status':
    case 'request_macos_permissions':
      return { isMacos: true, completed: state.onboardingCompleted, accessibilityTrusted: true, microphoneGranted: true };
    case 'get_account_status':
      return { connected: snapshot.hasApiToken === true, email: null, name: null };
    case 'get_transcript_history':
      return [];
    case 'get_history_stats':
    case 'get_history_problem':
      return null;
    case 'local_stt_model_ready':
      return true;
    case 'get_mic_meter_level':
      return Math.random() * 0.3;
    case 'open_external_url':
      console.info('[voxtera] dev: open', args.url);
      return null;
    case 'framework:updater.check':
      return null;
    case 'prepare_local_stt_model':
    case 'start_mic_meter':
    case 'stop_mic_meter':
    case 'set_dictation_hotkeys_paused':
    case 'framework:window.show':
    case 'framework:window.close':
    case 'framework:window.minimize':
    case 'framework:window.toggle_maximize':
    case 'framework:window.start_dragging':
      return null;
    case 'framework:window.is_maximized':
      return false;
    default:
      throw `unknown command: ${cmd}`;
  }
}
