// Drives the official @google/genai package against a gateway's Gemini endpoint.
// Usage: node genai_calls.mjs <gateway base url> <case>
// Prints one JSON line with what the client parsed; exits non-zero when a call
// throws (the message goes to stderr).
import { GoogleGenAI } from '@google/genai';
import { runCase } from './run_case.mjs';

const [baseUrl, which] = process.argv.slice(2);
const ai = new GoogleGenAI({
  apiKey: 'velmora-local-gemini',
  httpOptions: { baseUrl, timeout: 20000 },
});

const tools = [
  {
    functionDeclarations: [
      {
        name: 'get_weather',
        description: 'Current weather of a city.',
        parameters: { type: 'OBJECT', properties: { city: { type: 'STRING' } }, required: ['city'] },
      },
    ],
  },
];

function summary(response) {
  return {
    text: response.text ?? null,
    function_calls: (response.functionCalls ?? []).map((c) => ({ name: c.name, args: c.args })),
    finish_reason: response.candidates?.[0]?.finishReason ?? null,
    usage: response.usageMetadata ?? null,
  };
}

const cases = {
  async generate() {
    const response = await ai.models.generateContent({ model: 'm', contents: 'Say hello' });
    return summary(response);
  },
  async stream() {
    const stream = await ai.models.generateContentStream({
      model: 'm',
      contents: 'What is the weather in Paris and in Rome?',
      config: { tools, temperature: 0.2 },
    });
    const chunks = [];
    for await (const chunk of stream) chunks.push(summary(chunk));
    return { chunks };
  },
  async count() {
    const response = await ai.models.countTokens({ model: 'm', contents: 'Hello, world!' });
    return { total_tokens: response.totalTokens ?? null };
  },
};

await runCase(cases, which);
