#include "platform/genai/genai.hpp"

#include "base/strings.hpp"

namespace ruvak::genai {

Part Part::from_text(std::string text) {
  Part p;
  p.text = std::move(text);
  return p;
}

Part Part::from_function_call(std::string name, nlohmann::json args, std::string id) {
  Part p;
  p.function_call = FunctionCall{std::move(id), std::move(name), std::move(args)};
  return p;
}

Part Part::from_function_response(std::string name, nlohmann::json response, std::string id) {
  Part p;
  p.function_response = FunctionResponse{std::move(id), std::move(name), std::move(response)};
  return p;
}

Part Part::from_bytes(std::string data, std::string mime_type) {
  Part p;
  p.inline_data = Blob{std::move(mime_type), std::move(data), {}};
  return p;
}

Content Content::user_text(std::string text) {
  return Content{std::string(kRoleUser), {Part::from_text(std::move(text))}};
}

Content Content::model_text(std::string text) {
  return Content{std::string(kRoleModel), {Part::from_text(std::move(text))}};
}

std::string Content::text() const {
  std::string out;
  for (const auto& p : parts) {
    if (p.is_text() && !p.thought) out += p.text;
  }
  return out;
}

std::vector<const FunctionCall*> Content::function_calls() const {
  std::vector<const FunctionCall*> out;
  for (const auto& p : parts) {
    if (p.function_call) out.push_back(&*p.function_call);
  }
  return out;
}

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Unspecified: return "";
    case Type::String: return "STRING";
    case Type::Number: return "NUMBER";
    case Type::Integer: return "INTEGER";
    case Type::Boolean: return "BOOLEAN";
    case Type::Array: return "ARRAY";
    case Type::Object: return "OBJECT";
    case Type::Null: return "NULL";
  }
  return "";
}

std::vector<const FunctionDeclaration*> LLMRequest::function_declarations() const {
  std::vector<const FunctionDeclaration*> out;
  for (const auto& t : config.tools) {
    for (const auto& d : t.function_declarations) out.push_back(&d);
  }
  return out;
}

Result<Collected> collect(Model& m, const Context& ctx, const LLMRequest& req, bool stream) {
  Collected c;
  Status st = m.generate(ctx, req, stream, [&](const LLMResponse& r) {
    if (r.partial) {
      c.partials.push_back(r);
    } else {
      c.final_response = r;
    }
    return true;
  });
  if (!st.ok()) return st.error();
  return c;
}

}  // namespace ruvak::genai
