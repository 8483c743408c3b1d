// Where the shell looks for the speech model that a user copies in by hand (the folder it
// downloads into), and the files that make it complete.
export const MODEL_DIR_NAME = 'parakeet-tdt-0.6b-v3-int8';
export const MODEL_FOLDER = `~/.local/share/Voxtera/models/${MODEL_DIR_NAME}`;
export const MODEL_FOLDER_XDG = `$XDG_DATA_HOME/Voxtera/models/${MODEL_DIR_NAME}`;
export const MODEL_DIR_ENV = 'VOXTERA_PARAKEET_MODEL_DIR';
export const MODEL_FILES = ['encoder-model.int8.onnx', 'decoder_joint-model.int8.onnx', 'vocab.txt'];
