import { render } from "preact";
import "./styles.css";
import { App } from "./app/App";
import { detectMode, makeInvoke, type Call, type UntypedCall } from "./lib/bridge";
import { PreviewBackend } from "./lib/preview";

const mode = detectMode(window);
const preview = new PreviewBackend();
const call: Call = mode.desktop
  ? makeInvoke(mode)
  : (((cmd, args) => preview.invoke(cmd, args)) as UntypedCall as Call);

render(<App mode={mode} call={call} />, document.getElementById("app")!);
