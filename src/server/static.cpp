// The page files: served only from the table compiled into the program (the
// disk is never read), so a request path is looked up, never opened.
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"

namespace morvalin::server {

namespace {

// Answers page requests from files_, a sorted map from relative names to bytes. serveStatic checks
// the decoded path piece by piece, joins the pieces into a map key and answers with the file, a
// redirect or 404. Folders have no entries of their own: one exists when some key starts with its
// name and a slash. Redirects settle the trailing slash and keep the query.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Goes by the text after the last dot, in any letter case, so "Logo.PNG" is image/png. A name with
// no dot or an unlisted ending gets the generic binary type.
std::string contentType(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    };
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        // The cast matters: std::tolower is undefined for negative values, which a plain char can
        // hold for non-ASCII bytes.
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& [e, type] : kTypes)
            if (ext == e) return std::string(type);
    }
    return "application/octet-stream";
}

Response redirect(const std::string& location, const std::string& query) {
    Response r;
    r.status = 301;
    r.Set("Location", query.empty() ? location : location + "?" + query);
    return r;
}

Response file(const std::string& name, std::string_view bytes) {
    Response r;
    r.Set("Content-Type", contentType(name));
    // Copies the bytes, so the response does not depend on the table's storage.
    r.body.assign(bytes.data(), bytes.size());
    return r;
}

}  // namespace

Response Server::serveStatic(const Request& req) const {
    if (req.method != "GET" && req.method != "HEAD") return Response::Text(405, "method not allowed");
    const std::string& path = req.path;  // already percent-decoded
    if (path.empty() || path.front() != '/') return Response::Text(400, "invalid URL path");
    // Refuse anything that could name a file outside the tree, however it
    // was encoded: parent or current folder steps, backslashes, NUL.
    std::vector<std::string> parts;
    size_t start = 1;
    // The bound includes path.size(), where substr is still valid and gives an empty piece. For
    // "/" the loop runs once and leaves parts empty, which means the root.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string seg = path.substr(start, end - start);
        // Whole pieces are compared, so a name such as "a..b" passes. Since the path is already
        // decoded, "%2e%2e" arrives here as ".." and is refused.
        if (seg == ".." || seg == "." || seg.find('\\') != std::string::npos || seg.find('\0') != std::string::npos)
            return Response::Text(400, "invalid URL path");
        // Empty pieces are dropped, so "/a//b/" looks up "a/b".
        if (!seg.empty()) parts.push_back(std::move(seg));
        start = end + 1;
    }
    std::string name;
    for (const auto& p : parts) name += (name.empty() ? "" : "/") + p;

    // The folder is the page's address: ".../index.html" goes there.
    if (endsWith(path, "/index.html")) return redirect(path.substr(0, path.size() - std::string("index.html").size()), req.query);

    const bool slash = path.back() == '/';
    if (!name.empty()) {
        if (auto it = files_->find(name); it != files_->end()) {
            // A file has no trailing slash: "/app.js/" is sent to "/app.js".
            if (slash) return redirect(path.substr(0, path.size() - 1), req.query);
            return file(name, it->second);
        }
    }
    const std::string prefix = name.empty() ? "" : name + "/";
    // The first key not below the prefix is enough: if any key starts with it, this one does. The
    // slash in the prefix keeps "static2/x" from making "static" a folder.
    const auto next = files_->lower_bound(prefix);
    const bool isFolder = name.empty() || (next != files_->end() && next->first.starts_with(prefix));
    if (!isFolder) return Response::Text(404, "404 page not found");
    // Without the final slash the browser would resolve the page's relative links against the
    // parent folder.
    if (!slash) return redirect(path + "/", req.query);
    if (auto it = files_->find(prefix + "index.html"); it != files_->end()) return file(it->first, it->second);
    return Response::Text(404, "404 page not found");
}

}  // namespace morvalin::server
