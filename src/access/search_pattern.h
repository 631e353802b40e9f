#pragma once
// A Perl-syntax pattern searched anywhere in a value, as boost::regex_search
// does, for the access rules that every new viewer is checked against.
//
// Boost.Regex takes a state block from a cache all threads share and sizes
// a result vector on the heap for every search, so viewer threads that
// search many patterns per call queue on each other and on the allocator.
// The shapes panel rules mostly have are answered without the engine: a
// plain word, words joined by "|", a word anchored with "^" and/or "$"
// (unless the value holds a line break, where the anchors also apply); for
// any other pattern a word every match must contain is looked for first,
// and only a value that has it reaches the engine, with result storage
// kept per thread.
#include <boost/regex.hpp>
#include <string>
#include <vector>

class SearchPattern {
 public:
  // Throws what boost::regex throws (a std::exception) when text is not a
  // valid expression.
  explicit SearchPattern(const std::string& text);

  const std::string& text() const { return text_; }
  const boost::regex& regex() const { return regex_; }

  // The answer of boost::regex_search(value, regex()). Throws what the
  // engine throws for a search too complex for the value.
  bool Search(const std::string& value) const;

 private:
  enum class Shape {
    kWord,          // no metacharacter
    kWords,         // words joined by "|"
    kStart,         // "^word"
    kEnd,           // "word$"
    kWhole,         // "^word$"
    kExpression,    // anything else
  };

  bool EngineSearch(const std::string& value) const;

  std::string text_;
  boost::regex regex_;
  Shape shape_ = Shape::kExpression;
  // kWord, kStart, kEnd, kWhole: the word; kExpression: text every match
  // contains (empty when none is known).
  std::string word_;
  std::vector<std::string> words_;  // kWords
};

// The text has no metacharacter of Perl syntax, so searching for it as a
// regular expression and as a plain substring give the same answer.
bool IsLiteralPattern(const std::string& text);
