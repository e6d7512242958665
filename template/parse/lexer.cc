/*
 * Runs a state machine over the input: a request for a token runs state functions until one is
 * pending, and those functions choose the next state. The bytes from start_ to pos_ are the token
 * being built; emitting or ignoring them moves start_ up to pos_, and ordinary token values are
 * views into the input. An error token instead views a string held by the lexer, so its value
 * lasts no longer than the lexer. The end of input and errors both lead to the final state, where
 * the last token repeats.
 */
#include "template/parse/lexer.h"

#include <algorithm>
#include <utf8proc.h>

#include "support/quote.h"

namespace tmpl {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftTrimMarker = "- ";
constexpr std::string_view kRightTrimMarker = " -";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr std::string_view kTrimSpace = " \t\r\n";
// Lies above the last Unicode code point, so isAlphaNumeric and accept both refuse it without a
// test of their own.
constexpr char32_t kEof = 0xFFFFFFFF;

bool isSpace(char32_t r) { return r == ' ' || r == '\t'; }
bool isEndOfLine(char32_t r) { return r == '\r' || r == '\n'; }

bool startsWith(std::string_view s, Pos at, std::string_view prefix) {
  // The bound comes first because substr throws when the offset is past the end; an offset equal
  // to the size gives an empty view.
  return at <= s.size() && s.substr(at).starts_with(prefix);
}

size_t rightTrimLength(std::string_view s) {
  size_t end = s.find_last_not_of(kTrimSpace);
  return end == std::string_view::npos ? s.size() : s.size() - end - 1;
}

size_t leftTrimLength(std::string_view s) {
  size_t first = s.find_first_not_of(kTrimSpace);
  return first == std::string_view::npos ? s.size() : first;
}

TokenType keywordType(std::string_view word) {
  if (word == ".") return TokenType::Dot;
  if (word == "block") return TokenType::Block;
  if (word == "define") return TokenType::Define;
  if (word == "else") return TokenType::Else;
  if (word == "end") return TokenType::End;
  if (word == "if") return TokenType::If;
  if (word == "nil") return TokenType::Nil;
  if (word == "range") return TokenType::Range;
  if (word == "template") return TokenType::Template;
  if (word == "with") return TokenType::With;
  return TokenType::Error;  // not a keyword
}

}  // namespace

bool isAlphaNumeric(char32_t r) {
  if (r < 0x80) {
    return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: return true;
    default: return false;
  }
}

std::string Token::describe() const {
  switch (type) {
    case TokenType::Eof: return "EOF";
    case TokenType::Error: return std::string(val);
    default: break;
  }
  if (isKeyword()) {
    std::string out = "<";
    out += val;
    out += '>';
    return out;
  }
  if (val.size() <= 10) return support::quote(val);
  // The first ten characters (an invalid byte counts as one), quoted.
  std::string_view rest = val;
  size_t cut = 0;
  for (int i = 0; i < 10 && cut < rest.size(); ++i) {
    int size = 0;
    support::decodeRune(rest.substr(cut), size);
    cut += static_cast<size_t>(size);
  }
  return support::quote(val.substr(0, cut)) + "...";
}

Lexer::Lexer(std::string_view input) : input_(input) {}

Token Lexer::next() {
  // A step may produce no token, as a comment does, so the loop runs until one is pending. Queued
  // tokens go out before the final state is looked at: the last text is returned first, then the
  // end token.
  while (pendingCount_ == 0) {
    if (state_ == State::Done) return last_;
    switch (state_) {
      case State::Text: lexText(); break;
      case State::LeftDelim: lexLeftDelim(); break;
      case State::Comment: lexComment(); break;
      case State::InsideAction: lexInsideAction(); break;
      case State::Space: lexSpace(); break;
      case State::Quote: lexQuote('"', TokenType::String, "unterminated quoted string"); break;
      case State::RawQuote: lexRawQuote(); break;
      case State::Variable: lexFieldOrVariable(TokenType::Variable); break;
      case State::Field: lexFieldOrVariable(TokenType::Field); break;
      case State::CharConstant:
        lexQuote('\'', TokenType::CharConstant, "unterminated character constant");
        break;
      case State::Number: lexNumber(); break;
      case State::Identifier: lexIdentifier(); break;
      case State::RightDelim: lexRightDelim(); break;
      case State::Done: break;
    }
  }
  Token t = pending_[pendingHead_];
  pendingHead_ = (pendingHead_ + 1) % 2;
  --pendingCount_;
  return t;
}

char32_t Lexer::nextRune() {
  if (pos_ >= input_.size()) {
    // A zero width makes backup after the end of input a no-op.
    width_ = 0;
    return kEof;
  }
  auto b = static_cast<unsigned char>(input_[pos_]);
  if (b < 0x80) {
    width_ = 1;
    ++pos_;
    return b;
  }
  int size = 0;
  char32_t r = support::decodeRune(input_.substr(pos_), size);
  width_ = static_cast<Pos>(size);
  pos_ += width_;
  return r;
}

// Leaves width_ at the peeked rune's size although pos_ is back, so a backup must not follow
// without a new nextRune.
char32_t Lexer::peekRune() {
  char32_t r = nextRune();
  backup();
  return r;
}

bool Lexer::accept(std::string_view valid) {
  char32_t r = nextRune();
  // The range test must precede the cast: U+0130 cut to one byte would equal the digit 0.
  if (r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
  backup();
  return false;
}

// Steps by bytes, which suits the ASCII sets passed here, and clears width_ so that a later backup
// cannot undo part of the run.
void Lexer::acceptRun(std::string_view valid) {
  while (pos_ < input_.size() && valid.find(input_[pos_]) != std::string_view::npos) ++pos_;
  width_ = 0;
}

// Counts only the newlines between the previous position and this one, so none is counted twice.
// Positions have to come in rising order: an earlier one gets the line already reached.
int Lexer::lineAt(Pos pos) {
  if (pos > linePos_) {
    line_ += static_cast<int>(std::count(input_.begin() + static_cast<long>(linePos_),
                                         input_.begin() + static_cast<long>(pos), '\n'));
    linePos_ = pos;
  }
  return line_;
}

void Lexer::push(const Token& t) {
  // The slot after the queued tokens in a ring of two; a third token would overwrite the first.
  pending_[(pendingHead_ + pendingCount_) % 2] = t;
  ++pendingCount_;
}

void Lexer::emit(TokenType type) {
  Token t;
  t.type = type;
  t.pos = start_;
  t.val = input_.substr(start_, pos_ - start_);
  t.line = lineAt(start_);
  push(t);
  start_ = pos_;
  if (type == TokenType::Eof) {
    last_ = t;
    state_ = State::Done;
  }
}

void Lexer::errorf(std::string message) {
  // Stored before the token is made, since the token's value views this member rather than the
  // argument.
  errorMessage_ = std::move(message);
  Token t;
  t.type = TokenType::Error;
  t.pos = start_;
  t.val = errorMessage_;
  t.line = lineAt(start_);
  push(t);
  last_ = t;
  state_ = State::Done;
}

bool Lexer::atRightDelim(bool& trimSpace) const {
  // The marker form is matched with its blank, so in "x -}}" it is seen at the blank after x. pos_
  // does not move; the callers skip the pieces.
  if (startsWith(input_, pos_, kRightTrimMarker) &&
      startsWith(input_, pos_ + kRightTrimMarker.size(), kRightDelim)) {
    trimSpace = true;
    return true;
  }
  trimSpace = false;
  return startsWith(input_, pos_, kRightDelim);
}

// The rune after a word, field or variable must end it.
bool Lexer::atTerminator() {
  char32_t r = peekRune();
  if (isSpace(r) || isEndOfLine(r)) return true;
  switch (r) {
    case kEof:
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(': return true;
    default:
      // The first character of the right delimiter.
      return r == static_cast<char32_t>(kRightDelim[0]);
  }
}

void Lexer::lexText() {
  width_ = 0;
  size_t x = input_.find(kLeftDelim, pos_);
  if (x != std::string_view::npos) {
    pos_ = x;
    size_t trimLength = 0;
    if (startsWith(input_, pos_ + kLeftDelim.size(), kLeftTrimMarker)) {
      trimLength = rightTrimLength(input_.substr(start_, pos_ - start_));
    }
    // With "ab  {{- x", pos_ is 4 and the trim length 2, so the text token is "ab"; pos_ then
    // returns to 4 and ignore drops the two blanks. Text that is all blank gives no token.
    pos_ -= trimLength;
    if (pos_ > start_) emit(TokenType::Text);
    pos_ += trimLength;
    ignore();
    state_ = State::LeftDelim;
    return;
  }
  pos_ = input_.size();
  if (pos_ > start_) emit(TokenType::Text);
  emit(TokenType::Eof);
}

void Lexer::lexLeftDelim() {
  pos_ += kLeftDelim.size();
  // The marker needs its blank, so {{-3}} holds the number -3 and trims nothing. Text before the
  // action was already trimmed by lexText; here the marker is only skipped.
  bool trimSpace = startsWith(input_, pos_, kLeftTrimMarker);
  Pos afterMarker = trimSpace ? kLeftTrimMarker.size() : 0;
  if (startsWith(input_, pos_ + afterMarker, kLeftComment)) {
    pos_ += afterMarker;
    ignore();
    state_ = State::Comment;
    return;
  }
  emit(TokenType::LeftDelim);
  pos_ += afterMarker;
  ignore();
  parenDepth_ = 0;
  state_ = State::InsideAction;
}

void Lexer::lexComment() {
  pos_ += kLeftComment.size();
  size_t i = input_.find(kRightComment, pos_);
  if (i == std::string_view::npos) return errorf("unclosed comment");
  pos_ = i + kRightComment.size();
  bool trimSpace = false;
  if (!atRightDelim(trimSpace)) return errorf("comment ends before closing delimiter");
  if (trimSpace) pos_ += kRightTrimMarker.size();
  pos_ += kRightDelim.size();
  if (trimSpace) pos_ += leftTrimLength(input_.substr(pos_));
  ignore();
  state_ = State::Text;
}

void Lexer::lexInsideAction() {
  bool trimSpace = false;
  // Looked for before blanks are, because the trimming form begins with one.
  if (atRightDelim(trimSpace)) {
    if (parenDepth_ == 0) {
      state_ = State::RightDelim;
      return;
    }
    return errorf("unclosed left paren");
  }
  char32_t r = nextRune();
  if (r == kEof || isEndOfLine(r)) return errorf("unclosed action");
  if (isSpace(r)) {
    state_ = State::Space;
    return;
  }
  switch (r) {
    case ':':
      if (nextRune() != '=') return errorf("expected :=");
      emit(TokenType::ColonEquals);
      return;
    case '|': emit(TokenType::Pipe); return;
    case '"': state_ = State::Quote; return;
    case '`': state_ = State::RawQuote; return;
    case '$': state_ = State::Variable; return;
    case '\'': state_ = State::CharConstant; return;
    case '.':
      // ".field"; "." before a digit or at the very end starts a number.
      if (pos_ < input_.size()) {
        char c = input_[pos_];
        if (c < '0' || c > '9') {
          state_ = State::Field;
          return;
        }
      }
      backup();
      state_ = State::Number;
      return;
    case '(':
      emit(TokenType::LeftParen);
      ++parenDepth_;
      return;
    case ')':
      // A stray ")" is a lexical error, reported before any token for it.
      if (parenDepth_ == 0) return errorf("unexpected right paren " + support::formatRuneU(r));
      emit(TokenType::RightParen);
      --parenDepth_;
      return;
    default: break;
  }
  // Digits also count as alphanumeric, so this test has to come before the identifier test.
  if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
    backup();
    state_ = State::Number;
    return;
  }
  if (isAlphaNumeric(r)) {
    backup();
    state_ = State::Identifier;
    return;
  }
  if (r < 0x80 && r > 0x20 && r < 0x7F) {
    emit(TokenType::Char);
    return;
  }
  errorf("unrecognized character in action: " + support::formatRuneU(r));
}

void Lexer::lexSpace() {
  while (pos_ < input_.size() && isSpace(static_cast<unsigned char>(input_[pos_]))) ++pos_;
  emit(TokenType::Space);
  state_ = State::InsideAction;
}

// Quoted strings and character constants: a backslash takes the next
// character with it, except a line feed.
void Lexer::lexQuote(char32_t quote, TokenType type, const char* unterminated) {
  // The opening quote is already read and start_ still points at it, so the token keeps both
  // quotes. In "a\"b" the backslash takes the inner quote along, and only the last one ends the
  // loop. Whether an escape is valid is not checked here.
  for (;;) {
    char32_t r = nextRune();
    if (r == '\\') {
      r = nextRune();
      if (r != kEof && r != '\n') continue;
      return errorf(unterminated);
    }
    if (r == kEof || r == '\n') return errorf(unterminated);
    if (r == quote) break;
  }
  emit(type);
  state_ = State::InsideAction;
}

void Lexer::lexRawQuote() {
  // A backslash has no effect here and line feeds are allowed; lineAt counts them when a later
  // token is made.
  size_t close = input_.find('`', pos_);
  if (close == std::string_view::npos) return errorf("unterminated raw quoted string");
  pos_ = close + 1;
  emit(TokenType::RawString);
  state_ = State::InsideAction;
}

// "$" or "." has been read; an alphanumeric run may follow.
void Lexer::lexFieldOrVariable(TokenType type) {
  if (atTerminator()) {  // nothing follows: "$" alone or dot
    emit(type == TokenType::Variable ? TokenType::Variable : TokenType::Dot);
    state_ = State::InsideAction;
    return;
  }
  char32_t r;
  // Leaves r as the first rune after the run, which the error message needs. A dot is a
  // terminator, so $x.Name gives a variable and then a field.
  for (;;) {
    r = nextRune();
    if (!isAlphaNumeric(r)) {
      backup();
      break;
    }
  }
  if (!atTerminator()) return errorf("bad character " + support::formatRuneU(r));
  emit(type);
  state_ = State::InsideAction;
}

// Checks the shape only, so 0x without digits passes. A failed accept gives the rune back, which
// lets the optional parts be tried one after another.
bool Lexer::scanNumber() {
  accept("+-");
  std::string_view digits = "0123456789";
  if (accept("0") && accept("xX")) digits = "0123456789abcdefABCDEF";
  acceptRun(digits);
  if (accept(".")) acceptRun(digits);
  if (accept("eE")) {
    accept("+-");
    acceptRun("0123456789");
  }
  accept("i");
  if (isAlphaNumeric(peekRune())) {
    // Takes the offending character in so that the error text shows it, as in 3k.
    nextRune();
    return false;
  }
  return true;
}

void Lexer::lexNumber() {
  if (!scanNumber()) {
    return errorf("bad number syntax: " + support::quote(input_.substr(start_, pos_ - start_)));
  }
  // A sign straight after a number can only start an imaginary part: 1+2i is one token, while 1+2
  // fails since it does not end in i.
  char32_t sign = peekRune();
  if (sign == '+' || sign == '-') {
    // A complex constant such as 1+2i: no blanks, ends in "i".
    if (!scanNumber() || input_[pos_ - 1] != 'i') {
      return errorf("bad number syntax: " + support::quote(input_.substr(start_, pos_ - start_)));
    }
    emit(TokenType::Complex);
  } else {
    emit(TokenType::Number);
  }
  state_ = State::InsideAction;
}

void Lexer::lexIdentifier() {
  char32_t r;
  for (;;) {
    r = nextRune();
    if (!isAlphaNumeric(r)) break;
  }
  backup();
  if (!atTerminator()) return errorf("bad character " + support::formatRuneU(r));
  std::string_view word = input_.substr(start_, pos_ - start_);
  TokenType kw = keywordType(word);
  // The Error type stands for "no keyword" here, so such a word is a boolean or an identifier.
  if (kw != TokenType::Error) {
    emit(kw);
  } else if (word == "true" || word == "false") {
    emit(TokenType::Bool);
  } else {
    emit(TokenType::Identifier);
  }
  state_ = State::InsideAction;
}

void Lexer::lexRightDelim() {
  bool trimSpace = startsWith(input_, pos_, kRightTrimMarker);
  if (trimSpace) {
    pos_ += kRightTrimMarker.size();
    // Drops the marker so that the token's value is the delimiter alone.
    ignore();
  }
  pos_ += kRightDelim.size();
  emit(TokenType::RightDelim);
  if (trimSpace) {
    // Done after the token is emitted, or the blanks would become part of it; lexText then starts
    // at the first character kept.
    pos_ += leftTrimLength(input_.substr(pos_));
    ignore();
  }
  state_ = State::Text;
}

}  // namespace tmpl
