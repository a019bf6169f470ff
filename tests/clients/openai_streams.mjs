// Drives the official openai package's streaming helpers against a gateway.
// Usage: node openai_streams.mjs <gateway base url> <case>
// Prints one JSON line with what the helpers assembled; exits non-zero when a
// helper throws (the message goes to stderr).
import OpenAI from 'openai';
import { runCase } from './run_case.mjs';

const [baseUrl, which] = process.argv.slice(2);
const client = new OpenAI({ apiKey: 'velmora-local-clients', baseURL: `${baseUrl}/v1`, maxRetries: 0, timeout: 20000 });

const weatherParameters = {
  type: 'object',
  properties: { location: { type: 'string' } },
  required: ['location'],
};

async function chatStream(tools) {
  const stream = client.chat.completions.stream({
    model: 'm',
    messages: [{ role: 'user', content: 'What is the weather in Paris?' }],
    ...(tools ? { tools: [{ type: 'function', function: { name: 'get_weather', parameters: weatherParameters } }] } : {}),
  });
  let deltas = 0;
  let text = '';
  const argumentsDone = [];
  stream.on('content', (delta) => {
    deltas += 1;
    text += delta;
  });
  stream.on('tool_calls.function.arguments.done', (event) => argumentsDone.push(event.name));
  const final = await stream.finalChatCompletion();
  const choice = final.choices[0];
  return {
    deltas,
    text,
    content: choice.message.content,
    finish_reason: choice.finish_reason,
    tool_calls: (choice.message.tool_calls ?? []).map((c) => ({
      id: c.id,
      name: c.function.name,
      arguments: JSON.parse(c.function.arguments),
    })),
    arguments_done: argumentsDone,
    usage: final.usage ?? null,
  };
}

async function responsesStream(tools) {
  const stream = client.responses.stream({
    model: 'm',
    input: 'What is the weather in Paris?',
    ...(tools ? { tools: [{ type: 'function', name: 'get_weather', parameters: weatherParameters, strict: false }] } : {}),
  });
  const types = new Set();
  let text = '';
  for await (const event of stream) {
    types.add(event.type);
    if (event.type === 'response.output_text.delta') text += event.delta;
  }
  const final = await stream.finalResponse();
  return {
    text,
    // The text of the final response's message items (the helper's own
    // output_text shortcut is not filled in for streams).
    message_text: final.output
      .filter((item) => item.type === 'message')
      .flatMap((item) => item.content.filter((c) => c.type === 'output_text').map((c) => c.text))
      .join(''),
    status: final.status,
    event_types: [...types].sort(),
    calls: final.output
      .filter((item) => item.type === 'function_call')
      .map((item) => ({ call_id: item.call_id, name: item.name, arguments: JSON.parse(item.arguments) })),
    usage: final.usage ?? null,
  };
}

const cases = {
  'chat-text': () => chatStream(false),
  'chat-tools': () => chatStream(true),
  'responses-text': () => responsesStream(false),
  'responses-tools': () => responsesStream(true),
};

await runCase(cases, which);
