#include "template/parse/parser.h"

#include <string>
#include <unordered_map>

#include "support/quote.h"
#include "template/parse/builtin_names.h"
#include "template/parse/lexer.h"
#include "template/parse/number_reading.h"
#include "template/parse/unquote.h"

namespace tmpl {
namespace {

// Carries the first parse error out of the recursive descent; caught in
// parseTemplateText and never seen outside this file.
struct ParseFailure {
  std::string text;
};

// State shared by the parsers of one text: the lexer, the names, the
// collected trees and the nesting depth.
struct TextContext {
  std::shared_ptr<const std::string> text;
  std::string parseName;
  Lexer lexer;
  const FunctionNamePredicate* extraFunctions;
  std::vector<std::unique_ptr<Tree>> trees;           // in the order they were completed
  std::unordered_map<std::string, size_t> treeIndex;  // name -> position in trees
  int depth = 0;

  TextContext(std::shared_ptr<const std::string> t, std::string_view name, const FunctionNamePredicate* extra)
      : text(std::move(t)), parseName(name), lexer(*text), extraFunctions(extra) {}
};

// What a list item turned out to be: a node, or an {{end}} or {{else}}
// that closes the list.
struct ListItem {
  enum class Kind { Node, End, Else } kind = Kind::Node;
  NodePtr node;
  Pos pos = 0;

  std::string describe() const {
    if (kind == Kind::End) return "{{end}}";
    if (kind == Kind::Else) return "{{else}}";
    return node->toSource();
  }
};

// Parses the body of one template (the top level, a define or a block).
// Each body has its own token look-ahead and its own variable scope; they
// share the lexer.
class BodyParser {
 public:
  BodyParser(TextContext& ctx, std::string name) : ctx_(ctx) {
    tree_ = std::make_unique<Tree>();
    tree_->name = std::move(name);
    tree_->sourceName = ctx.parseName;
    tree_->text = ctx.text;
    vars_.push_back("$");
  }

  // The whole text: texts, actions and definitions up to the end of input.
  void parseTopLevel() {
    tree_->root = std::make_unique<ListNode>(peek().pos);
    while (peek().type != TokenType::Eof) {
      if (peek().type == TokenType::LeftDelim) {
        Token delim = next();
        if (nextNonSpace().type == TokenType::Define) {
          BodyParser definition(ctx_, "definition");
          definition.parseDefinition();
          continue;
        }
        backup2(delim);
      }
      ListItem item = textOrAction();
      if (item.kind != ListItem::Kind::Node) failItem("unexpected ", item, "");
      tree_->root->nodes.push_back(std::move(item.node));
    }
    add();
  }

 private:
  // {{define "name"}} has been read up to "define".
  [[gnu::noinline]] void parseDefinition() {
    const char* context = "define clause";
    Token name = nextNonSpace();
    if (name.type != TokenType::String && name.type != TokenType::RawString) {
      unexpected(name, context);
    }
    auto decoded = unquote(name.val);
    if (!decoded) fail("invalid syntax");
    tree_->name = *decoded;
    expect(TokenType::RightDelim, context);
    ListItem end;
    tree_->root = itemList(end);
    if (end.kind != ListItem::Kind::End) {
      failItem("unexpected ", end, " in ", context);
    }
    add();
  }

  // Enters the finished tree into the text's table of templates.
  void add() {
    auto [it, inserted] = ctx_.treeIndex.try_emplace(tree_->name, ctx_.trees.size());
    if (inserted) {
      ctx_.trees.push_back(std::move(tree_));
      return;
    }
    // A non-empty template takes the place of an empty one; of two empty
    // ones the first stays; two non-empty ones are an error.
    auto& existing = ctx_.trees[it->second];
    bool newIsEmpty = isEmptyTree(tree_->root.get());
    if (isEmptyTree(existing->root.get())) {
      if (!newIsEmpty) existing = std::move(tree_);
      return;
    }
    if (!newIsEmpty) failQuoted("template: multiple definition of template ", tree_->name);
  }

  // --- tokens

  Token next() {
    if (peekCount_ > 0) {
      --peekCount_;
    } else {
      token_[0] = ctx_.lexer.next();
    }
    return token_[peekCount_];
  }
  void backup() { ++peekCount_; }
  // Pushes `t1` back in front of the token already at token_[0].
  void backup2(const Token& t1) {
    token_[1] = t1;
    peekCount_ = 2;
  }
  // Pushes back `t2` then `t1` in front of token_[0].
  void backup3(const Token& t2, const Token& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peekCount_ = 3;
  }
  Token peek() {
    if (peekCount_ > 0) return token_[peekCount_ - 1];
    peekCount_ = 1;
    token_[0] = ctx_.lexer.next();
    return token_[0];
  }
  Token nextNonSpace() {
    Token t;
    do {
      t = next();
    } while (t.type == TokenType::Space);
    return t;
  }
  Token peekNonSpace() {
    Token t = nextNonSpace();
    backup();
    return t;
  }
  Token expect(TokenType expected, const char* context) {
    Token t = nextNonSpace();
    if (t.type != expected) unexpected(t, context);
    return t;
  }

  // --- errors: the line is that of the newest token this body has read

  // The error builders are kept out of line so that the message
  // temporaries do not enlarge the frames of the recursive descent.
  [[noreturn, gnu::noinline, gnu::cold]] void fail(std::string_view a, std::string_view b = {},
                                                   std::string_view c = {}, std::string_view d = {}) {
    std::string message = "template: " + ctx_.parseName + ":" + std::to_string(token_[0].line) + ": ";
    message += a;
    message += b;
    message += c;
    message += d;
    throw ParseFailure{std::move(message)};
  }
  [[noreturn, gnu::noinline, gnu::cold]] void unexpected(const Token& t, const char* context) {
    fail("unexpected ", t.describe(), " in ", context);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void failToken(std::string_view prefix, const Token& t) {
    fail(prefix, t.describe());
  }
  [[noreturn, gnu::noinline, gnu::cold]] void failItem(std::string_view prefix, const ListItem& item,
                                                       std::string_view suffix,
                                                       std::string_view context = {}) {
    fail(prefix, item.describe(), suffix, context);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void failQuoted(std::string_view prefix, std::string_view raw,
                                                         std::string_view suffix = {}) {
    fail(prefix, support::quote(raw), suffix);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void failStage(size_t stage) {
    fail("non executable command in pipeline stage ", std::to_string(stage));
  }

  // Counts one level of nesting; refuses input deeper than the bound.
  class Nesting {
   public:
    Nesting(BodyParser& p, const char* message) : p_(p) {
      if (p_.ctx_.depth >= kMaxNestingDepth) p_.fail(message);
      ++p_.ctx_.depth;
    }
    ~Nesting() { --p_.ctx_.depth; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    BodyParser& p_;
  };

  // --- lists

  // Items up to an {{end}} or {{else}}, which is returned in `end`.
  std::unique_ptr<ListNode> itemList(ListItem& end) {
    auto list = std::make_unique<ListNode>(peekNonSpace().pos);
    while (peekNonSpace().type != TokenType::Eof) {
      ListItem item = textOrAction();
      if (item.kind != ListItem::Kind::Node) {
        end = std::move(item);
        return list;
      }
      list->nodes.push_back(std::move(item.node));
    }
    fail("unexpected EOF");
  }

  ListItem textOrAction() {
    switch (nextNonSpace().type) {
      case TokenType::Text: return textNode();
      case TokenType::LeftDelim: return action();
      default: unexpected(token_[peekCount_], "input");
    }
  }

  [[gnu::noinline]] ListItem textNode() {
    const Token& t = token_[peekCount_];
    ListItem item;
    item.node = std::make_unique<TextNode>(t.pos, std::string(t.val));
    return item;
  }

  // "{{" has been read.
  ListItem action() {
    ListItem item;
    switch (nextNonSpace().type) {
      case TokenType::Block: item.node = blockControl(); return item;
      case TokenType::Else: return elseControl();
      case TokenType::End: return endControl();
      case TokenType::If: item.node = ifControl(); return item;
      case TokenType::Range: item.node = branchControl(NodeType::Range, false, "range"); return item;
      case TokenType::Template: item.node = templateControl(); return item;
      case TokenType::With: item.node = branchControl(NodeType::With, false, "with"); return item;
      default: break;
    }
    backup();
    item.node = pipelineAction();
    return item;
  }

  // An action holding a pipeline. Variables declared in it stay in scope
  // until the enclosing end.
  [[gnu::noinline]] NodePtr pipelineAction() {
    Pos pos = peek().pos;
    int line = token_[peekCount_ - 1].line;
    auto pipe = pipeline("command");
    return std::make_unique<ActionNode>(pos, line, std::move(pipe));
  }

  std::unique_ptr<BranchNode> ifControl() { return branchControl(NodeType::If, true, "if"); }

  // if, range and with: pipeline, list, optional else list, end.
  std::unique_ptr<BranchNode> branchControl(NodeType type, bool allowElseIf, const char* context) {
    Nesting nesting(*this, "max nesting depth exceeded");
    size_t varsBefore = vars_.size();
    auto pipe = pipeline(context);
    ListItem next;
    auto list = itemList(next);
    std::unique_ptr<ListNode> elseList;
    if (next.kind == ListItem::Kind::Else) elseList = elsePart(allowElseIf, next.pos);
    vars_.resize(varsBefore);
    Pos pos = pipe->pos();
    int line = pipe->line;
    return std::make_unique<BranchNode>(type, pos, line, std::move(pipe), std::move(list),
                                        std::move(elseList));
  }

  // The else list after {{else}} (read up to its {{end}}).
  [[gnu::noinline]] std::unique_ptr<ListNode> elsePart(bool allowElseIf, Pos elsePos) {
    if (allowElseIf && peek().type == TokenType::If) {
      // {{else if b}} reads as {{else}}{{if b}}...{{end}}{{end}}: the
      // nested if takes the one {{end}}.
      next();
      auto elseList = std::make_unique<ListNode>(elsePos);
      elseList->nodes.push_back(ifControl());
      return elseList;
    }
    ListItem end;
    auto elseList = itemList(end);
    if (end.kind != ListItem::Kind::End) failItem("expected end; found ", end, "");
    return elseList;
  }

  ListItem endControl() {
    ListItem item;
    item.kind = ListItem::Kind::End;
    item.pos = expect(TokenType::RightDelim, "end").pos;
    return item;
  }

  ListItem elseControl() {
    ListItem item;
    item.kind = ListItem::Kind::Else;
    Token p = peekNonSpace();
    if (p.type == TokenType::If) {
      // {{else if ...: the "if" stays pending for the enclosing if.
      item.pos = p.pos;
      return item;
    }
    item.pos = expect(TokenType::RightDelim, "else").pos;
    return item;
  }

  [[gnu::noinline]] std::string templateName(const Token& t, const char* context) {
    if (t.type != TokenType::String && t.type != TokenType::RawString) unexpected(t, context);
    auto decoded = unquote(t.val);
    if (!decoded) fail("invalid syntax");
    return std::move(*decoded);
  }

  // {{block "name" pipeline}} list {{end}}
  [[gnu::noinline]] std::unique_ptr<TemplateNode> blockControl() {
    const char* context = "block clause";
    Nesting nesting(*this, "max nesting depth exceeded");
    Token t = nextNonSpace();
    std::string name = templateName(t, context);
    auto pipe = pipeline(context);
    BodyParser block(ctx_, name);
    ListItem end;
    block.tree_->root = block.itemList(end);
    if (end.kind != ListItem::Kind::End) {
      failItem("unexpected ", end, " in ", context);
    }
    block.add();
    return std::make_unique<TemplateNode>(t.pos, t.line, std::move(name), std::move(pipe));
  }

  // {{template "name"}} or {{template "name" pipeline}}
  [[gnu::noinline]] std::unique_ptr<TemplateNode> templateControl() {
    const char* context = "template clause";
    Token t = nextNonSpace();
    std::string name = templateName(t, context);
    std::unique_ptr<PipeNode> pipe;
    if (nextNonSpace().type != TokenType::RightDelim) {
      backup();
      // Variables declared here stay in scope until the enclosing end.
      pipe = pipeline(context);
    }
    return std::make_unique<TemplateNode>(t.pos, t.line, std::move(name), std::move(pipe));
  }

  // --- pipelines

  // A new pipeline with its declarations: "$x :=" or, in range,
  // "$i, $e :=". Out of line, so its look-ahead tokens stay out of the
  // frames of nested pipelines.
  [[gnu::noinline]] std::unique_ptr<PipeNode> declarations(const char* context) {
    Token first = peekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
    const bool isRange = std::string_view(context) == "range";
    for (;;) {
      Token v = peekNonSpace();
      if (v.type == TokenType::Variable) {
        next();
        // Blanks are tokens, so telling "$x :=" from "$x arg" takes up to
        // three tokens of look-ahead; keep the one after the variable.
        Token afterVariable = peek();
        Token following = peekNonSpace();
        bool comma = following.type == TokenType::Char && following.val == ",";
        if (following.type == TokenType::ColonEquals || comma) {
          nextNonSpace();
          pipe->decl.push_back(
              std::make_unique<VariableNode>(v.pos, std::vector<std::string>{std::string(v.val)}));
          vars_.emplace_back(v.val);
          if (comma) {
            if (isRange && pipe->decl.size() < 2) continue;
            fail("too many declarations in ", context);
          }
        } else if (afterVariable.type == TokenType::Space) {
          backup3(v, afterVariable);
        } else {
          backup2(v);
        }
      }
      break;
    }
    return pipe;
  }

  std::unique_ptr<PipeNode> pipeline(const char* context) {
    auto pipe = declarations(context);
    for (;;) {
      Token t = nextNonSpace();
      switch (t.type) {
        case TokenType::RightDelim:
        case TokenType::RightParen:
          checkPipeline(*pipe, context);
          if (t.type == TokenType::RightParen) backup();
          return pipe;
        case TokenType::Bool:
        case TokenType::CharConstant:
        case TokenType::Complex:
        case TokenType::Dot:
        case TokenType::Field:
        case TokenType::Identifier:
        case TokenType::Number:
        case TokenType::Nil:
        case TokenType::RawString:
        case TokenType::String:
        case TokenType::Variable:
        case TokenType::LeftParen:
          backup();
          pipe->cmds.push_back(command());
          break;
        default: unexpected(t, context);
      }
    }
  }

  void checkPipeline(const PipeNode& pipe, const char* context) {
    if (pipe.cmds.empty()) fail("missing value for ", context);
    // Only the first command may start with a value that is no command.
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type()) {
        case NodeType::Bool:
        case NodeType::Dot:
        case NodeType::Nil:
        case NodeType::Number:
        case NodeType::String: failStage(i + 1);
        default: break;
      }
    }
  }

  std::unique_ptr<CommandNode> command() {
    auto cmd = std::make_unique<CommandNode>(peekNonSpace().pos);
    for (;;) {
      peekNonSpace();  // skips leading blanks
      if (NodePtr op = operand()) cmd->args.push_back(std::move(op));
      Token t = next();
      if (t.type == TokenType::Space) continue;
      switch (t.type) {
        case TokenType::Error: fail(t.val);
        case TokenType::RightDelim:
        case TokenType::RightParen: backup(); break;
        case TokenType::Pipe: break;
        default: unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) fail("empty command");
    return cmd;
  }

  // A term, then field names written directly after it.
  NodePtr operand() {
    NodePtr node = term();
    if (node && peek().type == TokenType::Field) node = withFields(std::move(node));
    return node;
  }

  // Field names written directly after a term: they extend a field chain or
  // a variable, make a chain of a pipeline or a function name, and are an
  // error after a literal, dot or nil.
  [[gnu::noinline]] NodePtr withFields(NodePtr node) {
    Pos chainPos = peek().pos;
    std::vector<std::string> fields;
    while (peek().type == TokenType::Field) fields.emplace_back(next().val.substr(1));
    switch (node->type()) {
      case NodeType::Field: {
        auto& names = node->as<FieldNode>().names;
        names.insert(names.end(), fields.begin(), fields.end());
        node->setPos(chainPos);
        return node;
      }
      case NodeType::Variable: {
        auto& names = node->as<VariableNode>().names;
        names.insert(names.end(), fields.begin(), fields.end());
        node->setPos(chainPos);
        return node;
      }
      case NodeType::Bool:
      case NodeType::String:
      case NodeType::Number:
      case NodeType::Nil:
      case NodeType::Dot: failQuoted("unexpected . after term ", node->toSource());
      default: {
        auto chain = std::make_unique<ChainNode>(chainPos, std::move(node));
        chain->fields = std::move(fields);
        return chain;
      }
    }
  }

  NodePtr term() {
    Token t = nextNonSpace();
    if (t.type != TokenType::LeftParen) return leafTerm(t);
    Nesting nesting(*this, "max expression depth exceeded");
    auto pipe = pipeline("parenthesized pipeline");
    if (next().type != TokenType::RightParen) {
      failToken("unclosed right paren: unexpected ", token_[peekCount_]);
    }
    return pipe;
  }

  // A term that is no parenthesized pipeline; null (and the token pushed
  // back) when the token starts no term.
  [[gnu::noinline]] NodePtr leafTerm(const Token& t) {
    switch (t.type) {
      case TokenType::Error: fail(t.val);
      case TokenType::Identifier:
        if (!hasFunction(t.val)) failQuoted("function ", t.val, " not defined");
        return std::make_unique<IdentifierNode>(t.pos, std::string(t.val));
      case TokenType::Dot: return std::make_unique<DotNode>(t.pos);
      case TokenType::Nil: return std::make_unique<NilNode>(t.pos);
      case TokenType::Variable: return useVar(t);
      case TokenType::Field:
        return std::make_unique<FieldNode>(t.pos, std::vector<std::string>{std::string(t.val.substr(1))});
      case TokenType::Bool: return std::make_unique<BoolNode>(t.pos, t.val == "true");
      case TokenType::CharConstant:
      case TokenType::Complex:
      case TokenType::Number: return numberTerm(t);
      case TokenType::String:
      case TokenType::RawString: return stringTerm(t);
      default: backup(); return nullptr;
    }
  }

  NodePtr useVar(const Token& t) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == t.val) {
        return std::make_unique<VariableNode>(t.pos, std::vector<std::string>{std::string(t.val)});
      }
    }
    failQuoted("undefined variable ", t.val);
  }

  [[gnu::noinline]] NodePtr numberTerm(const Token& t) {
    auto number = std::make_unique<NumberNode>(t.pos, std::string(t.val));
    std::string err = readNumber(*number, t.type == TokenType::CharConstant, t.type == TokenType::Complex);
    if (!err.empty()) fail(err);
    return number;
  }

  [[gnu::noinline]] NodePtr stringTerm(const Token& t) {
    auto decoded = unquote(t.val);
    if (!decoded) fail("invalid syntax");
    return std::make_unique<StringNode>(t.pos, std::string(t.val), std::move(*decoded));
  }

  bool hasFunction(std::string_view name) const {
    if (isBuiltinFunctionName(name)) return true;
    return ctx_.extraFunctions && *ctx_.extraFunctions && (*ctx_.extraFunctions)(name);
  }

  TextContext& ctx_;
  std::unique_ptr<Tree> tree_;
  Token token_[3];
  int peekCount_ = 0;
  std::vector<std::string> vars_;
};

}  // namespace

support::Result<std::vector<std::unique_ptr<Tree>>> parseTemplateText(
    std::string_view name, std::string_view text, const FunctionNamePredicate* extraFunctions) {
  TextContext ctx(std::make_shared<const std::string>(text), name, extraFunctions);
  try {
    BodyParser top(ctx, std::string(name));
    top.parseTopLevel();
  } catch (const ParseFailure& failure) {
    return support::Error(failure.text);
  }
  return std::move(ctx.trees);
}

}  // namespace tmpl
