// Reads one streamed chat completion from the fake server with the official OpenAI Node client
// and prints what that client made of it as JSON: text, reasoning, finish reason, usage and the
// assembled tool calls. Usage: node openai-stream.cjs <client folder> <base URL>
const path = require("path");
const { default: OpenAI } = require(path.join(process.argv[2], "node_modules", "openai"));

async function main() {
  const client = new OpenAI({ apiKey: "sk-peer", baseURL: process.argv[3], maxRetries: 0, timeout: 20000 });
  const stream = client.chat.completions.stream({
    model: "fake-model",
    messages: [{ role: "user", content: "hi" }],
  });
  let reasoning = "";
  for await (const chunk of stream) {
    const delta = chunk.choices && chunk.choices[0] && chunk.choices[0].delta;
    if (delta && typeof delta.reasoning_content === "string") reasoning += delta.reasoning_content;
  }
  const final = await stream.finalChatCompletion();
  const choice = final.choices[0];
  const usage = final.usage || null;
  const out = {
    content: choice.message.content || "",
    reasoning,
    finish: choice.finish_reason || null,
    usage: usage && {
      prompt: usage.prompt_tokens,
      completion: usage.completion_tokens,
      hit: usage.prompt_cache_hit_tokens ?? (usage.prompt_tokens_details ? usage.prompt_tokens_details.cached_tokens : null) ?? null,
    },
    calls: (choice.message.tool_calls || []).map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })),
  };
  process.stdout.write(JSON.stringify(out));
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error && error.message ? error.message : error) }));
  process.exit(3);
});
