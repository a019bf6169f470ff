import { render } from "preact";
import "./styles.css";
import { App } from "./app/App";
import { detectMode, makeInvoke } from "./lib/bridge";
import { PreviewBackend } from "./lib/preview";

const mode = detectMode(window);
const preview = new PreviewBackend();
const call = mode.desktop ? makeInvoke(mode) : <T,>(cmd: string, args?: Record<string, unknown>) => preview.invoke(cmd, args) as Promise<T>;

render(<App mode={mode} call={call} />, document.getElementById("app")!);
