// The nine lsp_ tools: a file's outline, one symbol's source, a project-wide
// symbol search, definition, references, hover, diagnostics, rename and code
// actions, over the process's language-server manager. Every outcome,
// failures included, is the text of the result's one field "result".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/lsp/protocol.hpp"

namespace ruvak::runtime {
class Tool;
}

namespace ruvak::lsp {

class Manager;

// In this order: lsp_document_symbols, lsp_read_symbol,
// lsp_workspace_symbol, lsp_definition, lsp_references, lsp_hover,
// lsp_diagnostics, lsp_rename, lsp_code_action.
std::vector<std::shared_ptr<runtime::Tool>> make_tools(std::shared_ptr<Manager> manager);

// What writing an edit map did.
struct EditMapOutcome {
  // One line per changed file: "<display path>  (<n> edit[s])".
  std::string summary;
  int files = 0;
  int edits = 0;
  // One line per document or edit that was not applied, and why.
  std::vector<std::string> not_applied;
  // The read or write error that stopped the application; files written
  // before it keep their new content.
  std::optional<Error> error;
};

// Applies the edits document by document (URIs in byte order), each file
// read, edited and written under the file tools' lock of that file and with
// a snapshot for revert. Documents outside `root` (the project root of the
// server that proposed the edits) are refused; edits that cannot be placed
// or overlap are left out. Both are listed in not_applied.
EditMapOutcome write_edit_map(const EditMap& edits, const std::string& cwd, const std::string& root);

}  // namespace ruvak::lsp
