// Whether a tree's source form can be read back as the same tree: literal
// text in it must not itself form a "{{" (a text that ends in "{" right
// before an action, an "{{else}}" or an "{{end}}", or an escaped text whose
// removed comment joined two "{").
#pragma once

#include "template/parse/tree.h"

namespace fuzz {

// `inBlock`: the list is the body or else list of an if, range or with, so
// an "{{else}}" or "{{end}}" follows its last node.
inline bool textsReadBackAsText(const tmpl::ListNode* list, bool inBlock = false) {
  if (list == nullptr) return true;
  for (size_t i = 0; i < list->nodes.size(); ++i) {
    const tmpl::Node& node = *list->nodes[i];
    if (node.type() == tmpl::NodeType::Text) {
      const std::string& text = node.as<tmpl::TextNode>().text;
      if (text.find("{{") != std::string::npos) return false;
      const bool actionFollows = inBlock || i + 1 < list->nodes.size();
      if (!text.empty() && text.back() == '{' && actionFollows) return false;
    } else if (node.type() == tmpl::NodeType::If || node.type() == tmpl::NodeType::Range ||
               node.type() == tmpl::NodeType::With) {
      const auto& branch = node.as<tmpl::BranchNode>();
      if (!textsReadBackAsText(branch.list.get(), true) ||
          !textsReadBackAsText(branch.elseList.get(), true)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace fuzz
