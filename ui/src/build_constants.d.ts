// Set by the build (vite.config.ts): the CMake project version.
declare const __VELMORA_VERSION__: string;
