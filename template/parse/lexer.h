// Cuts a template text into tokens: literal texts, delimiters and the tokens
// inside actions (with trim markers and comments handled here).
//
// Tokens are produced on demand. A lexical error becomes an error token that
// carries its message; after an error or the end of input the lexer keeps
// returning that last token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "template/parse/tree.h"

namespace tmpl {

enum class TokenType {
  Error,
  Bool,
  Char,          // a printable ASCII character with no token of its own
  CharConstant,  // 'x'
  Complex,       // 1+2i
  ColonEquals,   // :=
  Eof,
  Field,       // .Name
  Identifier,  // a word that is no keyword
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,  // $ or $name
  // Keywords (and dot), printed as <%s> in messages.
  Keyword,  // marker only, never produced
  Block,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Token {
  TokenType type = TokenType::Eof;
  Pos pos = 0;
  // The token's bytes; for an error token its message.
  std::string_view val;
  int line = 1;

  bool isKeyword() const { return type > TokenType::Keyword; }
  // The form used in parse messages: "EOF", the message of an error, "<%s>"
  // for keywords and dot, else quoted (cut to 10 characters plus "...").
  std::string describe() const;
};

class Lexer {
 public:
  explicit Lexer(std::string_view input);
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  Token next();

 private:
  enum class State {
    Text,
    LeftDelim,
    Comment,
    InsideAction,
    Space,
    Quote,
    RawQuote,
    Variable,
    Field,
    CharConstant,
    Number,
    Identifier,
    RightDelim,
    Done,
  };

  char32_t nextRune();
  char32_t peekRune();
  void backup() { pos_ -= width_; }
  bool accept(std::string_view valid);
  void acceptRun(std::string_view valid);
  void push(const Token& t);
  void emit(TokenType type);
  void ignore() { start_ = pos_; }
  void errorf(std::string message);
  int lineAt(Pos pos);
  bool atTerminator();
  bool atRightDelim(bool& trimSpace) const;
  bool scanNumber();

  void lexText();
  void lexLeftDelim();
  void lexComment();
  void lexInsideAction();
  void lexSpace();
  void lexQuote(char32_t quote, TokenType type, const char* unterminated);
  void lexRawQuote();
  void lexFieldOrVariable(TokenType type);
  void lexNumber();
  void lexIdentifier();
  void lexRightDelim();

  std::string_view input_;
  Pos start_ = 0;
  Pos pos_ = 0;
  Pos width_ = 0;
  int parenDepth_ = 0;
  State state_ = State::Text;
  // Tokens produced but not yet returned; one state step makes at most two
  // (a text and the end of input, or ")" and an error).
  Token pending_[2];
  int pendingHead_ = 0;
  int pendingCount_ = 0;
  Token last_;  // returned again after the end of input or an error
  std::string errorMessage_;
  Pos linePos_ = 0;  // newlines before linePos_ are counted in line_
  int line_ = 1;
};

// Unicode letter or decimal digit, or "_".
bool isAlphaNumeric(char32_t r);

}  // namespace tmpl
