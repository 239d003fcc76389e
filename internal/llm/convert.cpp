#include "internal/llm/convert.hpp"

#include "base/json.hpp"
#include "base/strings.hpp"

namespace ruvak::llm {

namespace {

nlohmann::json empty_object_schema() {
  return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
}

}  // namespace

nlohmann::json schema_to_json(const genai::Schema* s) {
  if (s == nullptr) return empty_object_schema();
  nlohmann::json out = nlohmann::json::object();
  if (s->type != genai::Type::Unspecified) out["type"] = str::ascii_lower(genai::type_name(s->type));
  if (!s->description.empty()) out["description"] = s->description;
  if (!s->enum_values.empty()) out["enum"] = s->enum_values;
  if (!s->format.empty()) out["format"] = s->format;
  if (s->items) out["items"] = schema_to_json(s->items.get());
  if (!s->properties.empty()) {
    nlohmann::json props = nlohmann::json::object();
    for (const auto& [name, sub] : s->properties) props[name] = schema_to_json(&sub);
    out["properties"] = std::move(props);
  }
  if (!s->required.empty()) out["required"] = s->required;
  if (!s->any_of.empty()) {
    nlohmann::json alts = nlohmann::json::array();
    for (const auto& a : s->any_of) alts.push_back(schema_to_json(&a));
    out["anyOf"] = std::move(alts);
  }
  if (s->minimum) out["minimum"] = *s->minimum;
  if (s->maximum) out["maximum"] = *s->maximum;
  if (!out.contains("type")) out["type"] = "object";
  if (out["type"] == "object") {
    if (!out.contains("properties")) out["properties"] = nlohmann::json::object();
    out["additionalProperties"] = false;
  }
  return out;
}

nlohmann::json tool_params_json(const genai::FunctionDeclaration& d) {
  if (d.parameters) return schema_to_json(&*d.parameters);
  if (d.parameters_json_schema.is_object()) {
    nlohmann::json out = d.parameters_json_schema;
    auto t = out.find("type");
    if (t != out.end() && t->is_string() && *t == "object") {
      if (!out.contains("properties")) out["properties"] = nlohmann::json::object();
      if (!out.contains("additionalProperties")) out["additionalProperties"] = false;
    }
    return out;
  }
  return empty_object_schema();
}

std::vector<const genai::FunctionDeclaration*> tool_decls(const genai::LLMRequest& req) {
  return req.function_declarations();
}

std::string system_text_from_req(const genai::LLMRequest& req) {
  if (!req.config.system_instruction) return {};
  std::string out;
  for (const auto& p : req.config.system_instruction->parts) out += p.text;
  return out;
}

std::string json_string(const nlohmann::json& v) { return ruvak::json::dump(v); }

nlohmann::json args_from_json(std::string_view text) {
  if (str::trim_space(text).empty()) return nlohmann::json::object();
  auto parsed = ruvak::json::parse(text);
  if (parsed.ok() && parsed->is_object()) return std::move(parsed).value();
  return nlohmann::json{{"_raw", std::string(text)}};
}

nlohmann::ordered_json in_declared_order(const nlohmann::json& v, const genai::Schema* s) {
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    const genai::Schema* items = s ? s->items.get() : nullptr;
    for (const auto& e : v) out.push_back(in_declared_order(e, items));
    return out;
  }
  if (!v.is_object()) return nlohmann::ordered_json(v);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (s) {
    for (const auto& name : s->property_ordering) {
      auto it = v.find(name);
      if (it == v.end()) continue;
      auto sub = s->properties.find(name);
      out[name] = in_declared_order(*it, sub == s->properties.end() ? nullptr : &sub->second);
    }
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (out.contains(it.key())) continue;
    const genai::Schema* sub = nullptr;
    if (s) {
      if (auto p = s->properties.find(it.key()); p != s->properties.end()) sub = &p->second;
    }
    out[it.key()] = in_declared_order(*it, sub);
  }
  return out;
}

std::string render_function_response(const genai::FunctionResponse* r, const genai::Schema* declared) {
  if (r == nullptr || r->response.is_null()) return {};
  if (!r->response.is_object()) return ruvak::json::dump(in_declared_order(r->response, declared));
  for (const char* key : {"result", "output", "content"}) {
    auto it = r->response.find(key);
    if (it == r->response.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    // A present key without a value renders as an empty object.
    if (it->is_null()) return "{}";
    const genai::Schema* sub = nullptr;
    if (declared) {
      if (auto p = declared->properties.find(key); p != declared->properties.end()) sub = &p->second;
    }
    return ruvak::json::dump(in_declared_order(*it, sub));
  }
  return ruvak::json::dump(in_declared_order(r->response, declared));
}

const genai::Schema* declared_response(const genai::LLMRequest& req, std::string_view tool) {
  for (const auto* d : req.function_declarations()) {
    if (d && d->name == tool && d->response) return &*d->response;
  }
  return nullptr;
}

std::string first_non_empty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

bool LineSplitter::emit(std::string_view piece, const OnLine& on_line) {
  bool ok;
  if (buf_.empty()) {
    if (max_ > 0 && piece.size() > max_) {
      too_long_ = stopped_ = true;
      return false;
    }
    ok = on_line(piece);
  } else {
    buf_.append(piece);
    if (max_ > 0 && buf_.size() > max_) {
      too_long_ = stopped_ = true;
      return false;
    }
    std::string line = std::move(buf_);
    buf_.clear();
    ok = on_line(line);
  }
  if (!ok) stopped_ = true;
  return ok;
}

bool LineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
  if (stopped_) return false;
  size_t start = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') start = 1;
  }
  while (start < bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      buf_.append(bytes.substr(start));
      if (max_ > 0 && buf_.size() > max_) {
        too_long_ = stopped_ = true;
        return false;
      }
      return true;
    }
    std::string_view piece = bytes.substr(start, end - start);
    start = end + 1;
    if (bytes[end] == '\r') {
      if (start == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[start] == '\n') {
        ++start;
      }
    }
    if (!emit(piece, on_line)) return false;
  }
  return true;
}

bool LineSplitter::finish(const OnLine& on_line) {
  if (stopped_) return false;
  if (buf_.empty()) return true;
  std::string line = std::move(buf_);
  buf_.clear();
  if (!on_line(line)) {
    stopped_ = true;
    return false;
  }
  return true;
}

}  // namespace ruvak::llm
