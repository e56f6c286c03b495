#pragma once
// Joins PDF documents that cairo wrote into one, so that the parts of a long report can be rendered
// apart (on several threads) and served as one document.
#include <string>
#include <vector>

namespace cvm {

// One document with the pages of `documents` in their order. Every object a part's pages use (fonts,
// pictures, links) is copied with its number moved past the earlier parts', so each part keeps its
// own fonts; the catalog is new, with one page tree over the parts' page trees and one name tree of
// every part's named destinations. A link that names a destination of another part (cairo writes a
// link to a destination its own document lacks as "/Dest (name)") thereby reaches it. The document
// information is the first part's.
//
// It reads what cairo writes and nothing more: a classic cross-reference table, plain object headers,
// no object streams, a catalog of a page tree and named destinations. Anything else, or a destination
// named in two parts, throws std::runtime_error.
std::string joinPdfDocuments(const std::vector<std::string>& documents);

}  // namespace cvm
