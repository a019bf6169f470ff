/*
 * Checks both directions of content-part handling with tables of cases: JSON message content is
 * parsed into ContentPart values for a client format, and a ContentPart is rendered as JSON for a
 * target format. Parsed parts pass through describe, which turns them into compact JSON, so
 * success and failure can be compared as one string; rendered values are compared the same way.
 * One further test feeds a parsed part back into rendering. The parsed JSON tree has to stay alive
 * while text parts are read.
 */
#include "translation/request/content_parts.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

using test_support::j;
using velmora::json::compact_json;

// The error text when no feature word could be read. The parse table expects it for an element
// that is a bare string, for one with a missing or numeric type, and for an image block with no
// source.
const std::string kUnsupportedEmpty =
    "Cross-protocol conversion does not support . Use a model with the client's native API for this feature.";

// Builds the whole refusal so the tables can compare for equality. A change to the converter's
// wording therefore has to be made here too.
std::string unsupported(const std::string& feature) {
  return "Cross-protocol conversion does not support " + feature +
         ". Use a model with the client's native API for this feature.";
}

// Parts as compact JSON: ["text",t] ["image",url] ["file",name,data]
// ["call",id,name,args] ["result",id,[parts],is_error].
nlohmann::json describe(const std::vector<ContentPart>& parts) {
  // Starting from an explicit array makes an empty part list print as []. A default nlohmann value
  // is null and would print as null, which would fail the rows for null content and for a tool
  // result without content.
  nlohmann::json out = nlohmann::json::array();
  for (const ContentPart& part : parts) {
    // The generic lambda is instantiated once per alternative of the variant. decay_t strips the
    // const reference so that is_same_v can match, and if constexpr discards the branches whose
    // members that alternative lacks. An alternative with no branch here would add nothing to the
    // output.
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          // Braces holding a string and a value give a two-element array rather than an object,
          // because nlohmann builds an object only when each element is itself a pair that starts
          // with a string.
          if constexpr (std::is_same_v<T, ContentPart::Text>) out.push_back({"text", p.text});
          if constexpr (std::is_same_v<T, ContentPart::Image>) out.push_back({"image", p.url});
          if constexpr (std::is_same_v<T, ContentPart::File>) out.push_back({"file", p.filename, p.file_data});
          if constexpr (std::is_same_v<T, ContentPart::ToolCall>) out.push_back({"call", p.id, p.name, p.arguments});
          // A result's own content goes through describe again, which nests the arrays. A result
          // t1 that holds a result t2 with text x prints as
          // ["result","t1",[["result","t2",[["text","x"]],false]],false].
          if constexpr (std::is_same_v<T, ContentPart::ToolResult>)
            out.push_back({"result", p.tool_use_id, describe(p.content), p.is_error});
        },
        part.value);
  }
  return out;
}

// One row of the parse table. Both outcomes share the expected field, so a parse that fails
// unexpectedly shows its error text in the comparison.
struct ParseCase {
  const char* label;
  const char* content;
  ApiFormat client;
  std::string expected;  // describe() text or the error message
};

// The client format matters as well as the block type: tool_use parses for a Messages client but
// is refused for Chat Completions, and tool_result is refused for Responses. Where two members are
// missing, a row fixes which is reported first: id before name for tool_use, file_data before
// filename for a file.
TEST(ParseContentParts, ReadsEveryPartKind) {
  const auto chat = ApiFormat::chat_completions;
  const auto msg = ApiFormat::messages;
  const auto resp = ApiFormat::responses;
  // Several rows pin lenient readings: text that is missing or not a string becomes empty text,
  // and an is_error given as the string "true" counts as false. Thinking blocks are left out while
  // the text around them keeps its order. Tool input is written as text with sorted keys, so b:2
  // then a:1 becomes {"a":1,"b":2}, and absent input becomes null. A base64 source with image/png
  // and AAAA is joined into data:image/png;base64,AAAA.
  const ParseCase cases[] = {
      {"null gives nothing", "null", chat, "[]"},
      {"empty string gives one empty text", R"("")", chat, R"([["text",""]])"},
      {"number", "5", chat, "Message content must be text or an array"},
      {"object", R"({"type":"text"})", msg, "Message content must be text or an array"},
      {"boolean", "true", resp, "Message content must be text or an array"},
      {"bare string element", R"(["hi"])", chat, kUnsupportedEmpty},
      {"element without type", R"([{"text":"x"}])", chat, kUnsupportedEmpty},
      {"element with numeric type", R"([{"type":3}])", chat, kUnsupportedEmpty},
      {"text without text", R"([{"type":"text"}])", chat, R"([["text",""]])"},
      {"text with non-string text", R"([{"type":"input_text","text":7}])", resp, R"([["text",""]])"},
      {"output_text", R"([{"type":"output_text","text":"o"}])", resp, R"([["text","o"]])"},
      {"refusal is text", R"([{"type":"refusal","refusal":"no"}])", chat, R"([["text","no"]])"},
      {"thinking dropped, order kept",
       R"([{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"redacted_thinking"},{"type":"text","text":"b"}])",
       msg, R"([["text","a"],["text","b"]])"},
      {"image_url", R"([{"type":"image_url","image_url":{"url":"https://x/y.png"}}])", chat,
       R"([["image","https://x/y.png"]])"},
      {"image_url with empty url", R"([{"type":"image_url","image_url":{"url":""}}])", chat,
       "Missing url in protocol content"},
      {"image_url not an object", R"([{"type":"image_url","image_url":"https://x"}])", chat,
       "Missing url in protocol content"},
      {"input_image", R"([{"type":"input_image","image_url":"data:image/png;base64,AA"}])", resp,
       R"([["image","data:image/png;base64,AA"]])"},
      {"input_image without url", R"([{"type":"input_image"}])", resp, "Missing image_url in protocol content"},
      {"image base64", R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}])", msg,
       R"([["image","data:image/png;base64,AAAA"]])"},
      {"image base64 without media type", R"([{"type":"image","source":{"type":"base64","data":"AAAA"}}])", msg,
       "Missing media_type in protocol content"},
      {"image base64 without data", R"([{"type":"image","source":{"type":"base64","media_type":"image/png"}}])", msg,
       "Missing data in protocol content"},
      {"image url source", R"([{"type":"image","source":{"type":"url","url":"https://i"}}])", msg,
       R"([["image","https://i"]])"},
      {"image file source", R"([{"type":"image","source":{"type":"file","file_id":"f"}}])", msg, unsupported("file")},
      {"image without source", R"([{"type":"image"}])", msg, kUnsupportedEmpty},
      {"file", R"([{"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,JVBE"}}])", chat,
       R"([["file","a.pdf","data:application/pdf;base64,JVBE"]])"},
      {"file with bare prefix",
       R"([{"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,"}}])", chat,
       R"([["file","a.pdf","data:application/pdf;base64,"]])"},
      {"file not pdf", R"([{"type":"file","file":{"filename":"a.txt","file_data":"data:text/plain;base64,SGk="}}])",
       chat, unsupported("non-PDF file input")},
      {"file data checked before name", R"([{"type":"file","file":{"file_data":""}}])", chat,
       "Missing file_data in protocol content"},
      {"file without name", R"([{"type":"file","file":{"file_data":"data:application/pdf;base64,JV"}}])", chat,
       "Missing filename in protocol content"},
      {"input_file", R"([{"type":"input_file","filename":"b.pdf","file_data":"data:application/pdf;base64,JV"}])", resp,
       R"([["file","b.pdf","data:application/pdf;base64,JV"]])"},
      {"document without title",
       R"([{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JV"}}])", msg,
       R"([["file","document.pdf","data:application/pdf;base64,JV"]])"},
      {"document with empty title",
       R"([{"type":"document","title":"","source":{"type":"base64","media_type":"application/pdf","data":"JV"}}])", msg,
       R"([["file","","data:application/pdf;base64,JV"]])"},
      {"document from url", R"([{"type":"document","source":{"type":"url","url":"https://d"}}])", msg,
       unsupported("non-base64 PDF documents")},
      {"document without data", R"([{"type":"document","source":{"type":"base64","media_type":"application/pdf"}}])",
       msg, "Missing data in protocol content"},
      {"tool_use", R"([{"type":"tool_use","id":"t1","name":"f","input":{"b":2,"a":1}}])", msg,
       R"([["call","t1","f","{\"a\":1,\"b\":2}"]])"},
      {"tool_use without input", R"([{"type":"tool_use","id":"t1","name":"f"}])", msg, R"([["call","t1","f","null"]])"},
      {"tool_use id before name", R"([{"type":"tool_use"}])", msg, "Missing id in protocol content"},
      {"tool_use without name", R"([{"type":"tool_use","id":"t"}])", msg, "Missing name in protocol content"},
      {"tool_use in chat", R"([{"type":"tool_use","id":"t1","name":"f"}])", chat, unsupported("tool_use")},
      {"tool_result in responses", R"([{"type":"tool_result","tool_use_id":"t1"}])", resp, unsupported("tool_result")},
      {"tool_result with string is_error",
       R"([{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":"true"}])", msg,
       R"([["result","t1",[["text","ok"]],false]])"},
      {"tool_result error flag", R"([{"type":"tool_result","tool_use_id":"t1","is_error":true}])", msg,
       R"([["result","t1",[],true]])"},
      {"nested tool_result",
       R"([{"type":"tool_result","tool_use_id":"t1","content":[{"type":"tool_result","tool_use_id":"t2","content":"x"}]}])",
       msg, R"([["result","t1",[["result","t2",[["text","x"]],false]],false]])"},
      {"error inside tool_result ends the call",
       R"([{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"audio"}]}])", msg,
       unsupported("audio")},
      {"tool_result without id", R"([{"type":"tool_result"}])", msg, "Missing tool_use_id in protocol content"},
      {"audio", R"([{"type":"input_audio"}])", chat, unsupported("input_audio")},
  };
  for (const ParseCase& c : cases) {
    // A named variable keeps the tree alive until describe has read the parts. Passing j(...)
    // straight into the call would destroy it at the end of that statement.
    const nlohmann::json content = j(c.content);  // the parts' texts view it
    const auto parts = parse_content_parts(content, c.client);
    EXPECT_EQ(parts.ok() ? compact_json(describe(*parts)) : parts.error().message, c.expected) << c.label;
  }
}

TEST(ParseContentParts, DeeplyNestedToolResultsDoNotCrash) {
  std::string content;
  // Each level opens an array and an object, so 100 levels give 200 nested containers, more than
  // the 128 named in the reader's refusal message in convert_request_test.cpp.
  constexpr int kDepth = 100;
  for (int i = 0; i < kDepth; ++i) content += R"([{"type":"tool_result","tool_use_id":"t","content":)";
  content += R"("x")";
  for (int i = 0; i < kDepth; ++i) content += "}]";
  const nlohmann::json value = j(content.c_str());
  const auto parts = parse_content_parts(value, ApiFormat::messages);
  ASSERT_TRUE(parts.ok());
  // Counts top-level parts: the other 99 results sit inside the content of this one.
  EXPECT_EQ(parts->size(), 1u);
}

// One row of the render table. The role is passed because Responses text depends on it:
// "assistant" gives output_text, while "user" and the capitalised "Assistant" give input_text.
struct RenderCase {
  const char* label;
  ContentPart part;
  ApiFormat target;
  const char* role;
  std::string expected;
};

TEST(RenderContentPart, WritesEachTarget) {
  const ContentPart text{ContentPart::Text{"hi"}};
  // For a Messages target this URL is split at its base64 marker into media_type image/png and
  // data AAAA; the Responses target receives it whole.
  const ContentPart data_image{ContentPart::Image{"data:image/png;base64,AAAA"}};
  // A remote address has nothing to split, so a Messages target gets a source of type url.
  const ContentPart url_image{ContentPart::Image{"https://x/y.png"}};
  const ContentPart pdf{ContentPart::File{"a.pdf", "data:application/pdf;base64,JVBE"}};
  // The refused rows cover data URLs that lack the base64 marker, file data that is not a PDF data
  // URL, and tool calls and results, which both give the nested tool calls message when rendered
  // as a single part.
  const RenderCase cases[] = {
      {"chat text", text, ApiFormat::chat_completions, "user", R"({"text":"hi","type":"text"})"},
      {"responses assistant text", text, ApiFormat::responses, "assistant", R"({"text":"hi","type":"output_text"})"},
      {"responses capitalised role is input", text, ApiFormat::responses, "Assistant",
       R"({"text":"hi","type":"input_text"})"},
      {"responses user text", text, ApiFormat::responses, "user", R"({"text":"hi","type":"input_text"})"},
      {"messages text", text, ApiFormat::messages, "assistant", R"({"text":"hi","type":"text"})"},
      {"chat image", url_image, ApiFormat::chat_completions, "user",
       R"({"image_url":{"url":"https://x/y.png"},"type":"image_url"})"},
      {"responses image", data_image, ApiFormat::responses, "user",
       R"({"image_url":"data:image/png;base64,AAAA","type":"input_image"})"},
      {"messages data image", data_image, ApiFormat::messages, "user",
       R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"})"},
      {"messages url image", url_image, ApiFormat::messages, "user",
       R"({"source":{"type":"url","url":"https://x/y.png"},"type":"image"})"},
      {"messages non-base64 data url", ContentPart{ContentPart::Image{"data:image/png,AAAA"}}, ApiFormat::messages,
       "user", unsupported("non-base64 data URLs")},
      {"messages short data url", ContentPart{ContentPart::Image{"data:"}}, ApiFormat::messages, "user",
       unsupported("non-base64 data URLs")},
      {"chat file", pdf, ApiFormat::chat_completions, "user",
       R"({"file":{"file_data":"data:application/pdf;base64,JVBE","filename":"a.pdf"},"type":"file"})"},
      {"responses file", pdf, ApiFormat::responses, "user",
       R"({"file_data":"data:application/pdf;base64,JVBE","filename":"a.pdf","type":"input_file"})"},
      {"messages file", pdf, ApiFormat::messages, "user",
       R"({"source":{"data":"JVBE","media_type":"application/pdf","type":"base64"},"title":"a.pdf","type":"document"})"},
      {"messages invalid pdf", ContentPart{ContentPart::File{"a", "data:x"}}, ApiFormat::messages, "user",
       unsupported("invalid PDF data")},
      {"tool call", ContentPart{ContentPart::ToolCall{"c", "f", "{}"}}, ApiFormat::chat_completions, "assistant",
       unsupported("nested tool calls")},
      {"tool result", ContentPart{ContentPart::ToolResult{"c", {}, false}}, ApiFormat::messages, "user",
       unsupported("nested tool calls")},
  };
  for (const RenderCase& c : cases) {
    const auto value = render_content_part(c.part, c.target, c.role);
    EXPECT_EQ(value.ok() ? compact_json(*value) : value.error().message, c.expected) << c.label;
  }
}

// Joining and splitting a data URL must cancel out: the source becomes one URL on parsing and
// comes back with the same media type and data on rendering.
TEST(RenderContentPart, ImageRoundTripsThroughMessages) {
  const auto parts =
      parse_content_parts(j(R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}])"),
                          ApiFormat::messages);
  ASSERT_TRUE(parts.ok());
  const auto block = render_content_part(parts->at(0), ApiFormat::messages, "user");
  ASSERT_TRUE(block.ok());
  // The keys come back sorted, since nlohmann objects order their members by key, so the expected
  // text puts data before media_type and source before type.
  EXPECT_EQ(compact_json(*block),
            R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"})");
}

}  // namespace
}  // namespace velmora::translation
