/*
 * Renders the HTML pages of the sign-in flow (sign-in form, password change, refused request) and
 * classifies requests and answers for the code that serves them. A page is made by collecting
 * named values in a map and filling a fixed template with them in one pass. The filling step
 * escapes nothing, so text from a request or a person must go through html_escape before it enters
 * the map, while ready-made markup goes in as it is. The two form renderers return bare HTML that
 * still needs sign_in_page_response for its status and headers; the refused page comes back
 * already wrapped.
 */
#include "auth_server/authorize/sign_in_page.hpp"

#include <map>
#include <utility>

#include "http/security_headers.hpp"
#include "text/utf8.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace kavro::auth_server::authorize {

namespace {

// Put into the page as a value, so its braces are never read as placeholders. It goes in unescaped
// and therefore must not contain a closing style tag. In light-dark() the first colour is for the
// light scheme and the second for the dark one.
constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--ink:light-dark(#1b2638,#e6e9ef);--canvas:light-dark(#f5f7fb,#0f1115);--surface:light-dark(#fff,#171a21);--pine:#0f766e;--pine-hover:#115e59;--river:light-dark(#245dc2,#b5d0ff);--border:light-dark(#cbd3df,#2a2f3a);--input-border:light-dark(#cbd3df,#526176);--muted:light-dark(#526176,#9aa3b2);--focus:0 0 0 3px rgb(37 99 235 / 0.22)}
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;background:var(--canvas);color:var(--ink);font-family:Inter,system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;line-height:1.5}
.card{width:100%;max-width:440px;background:var(--surface);border:1px solid var(--border);border-radius:0.75rem;padding:28px}
.brand{font-weight:700;letter-spacing:0.08em;color:light-dark(#0f766e,#5eead4)}
h1{font-size:1.5rem;margin:12px 0 8px}
.lede{color:var(--muted);margin:0 0 16px}
.connection{display:grid;grid-template-columns:auto 1fr;gap:4px 12px;margin:0 0 20px}
.connection dt{color:var(--muted)}
.connection dd{margin:0}
.client{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;overflow-wrap:anywhere;word-break:break-all}
.form{display:flex;flex-direction:column;gap:14px}
label{display:flex;flex-direction:column;gap:6px;font-weight:600}
input{min-height:2.75rem;padding:0 12px;border:1px solid var(--input-border);border-radius:0.75rem;background:var(--surface);color:var(--ink);font:inherit}
input:focus{box-shadow:var(--focus);outline:none}
button,.cancel{min-height:2.75rem;border-radius:0.75rem;font:inherit;font-weight:600;display:flex;align-items:center;justify-content:center;text-decoration:none}
button{border:0;background:var(--pine);color:#fff;cursor:pointer}
button:hover{background:var(--pine-hover)}
.cancel{border:1px solid var(--border);color:var(--ink)}
:focus-visible{outline:2px solid var(--river);outline-offset:4px}
.alert{margin:0 0 16px;padding:10px 12px;border-radius:0.75rem;border:1px solid light-dark(#f3b8b2,#7a2e27);background:light-dark(#fdecea,#2a1513);color:light-dark(#8a1c12,#fbb4ac)}
.foot{margin-top:20px;color:var(--muted)}
.foot summary{min-height:44px;display:flex;align-items:center;cursor:pointer}
)css";

// Both pages open the same way; only the title differs.
constexpr std::string_view kPageHead = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="theme-color" content="#0f766e">
<title>{{title}}</title>
<style>{{authorize_style}}</style>
</head>
<body>
)html";

// The hidden fields repeat the authorization request, so the post brings back what the first
// request carried. Placeholders such as alert, module_context and cancel_action stand for whole
// pieces of markup and vanish when empty; those directly after "required" bring their own leading
// space. Keep exactly one closing form tag here, because later fields are inserted before the
// first one found. A placeholder without an entry in the map shows up literally on the page.
constexpr std::string_view kSignInBody = R"html(<main class="card">
<div class="brand">KAVRO</div>
<h1>{{page_title}}</h1>
<p class="lede">{{introduction}}</p>
{{alert}}<dl class="connection"><dt>App</dt><dd class="client">{{application_origin}}</dd>{{module_context}}</dl>
<form method="post" class="form" action="authorize">
<input type="hidden" name="response_type" value="{{response_type}}">
<input type="hidden" name="client_id" value="{{client_id}}">
<input type="hidden" name="redirect_uri" value="{{redirect_uri}}">
<input type="hidden" name="state" value="{{state}}">
<input type="hidden" name="code_challenge" value="{{code_challenge}}">
<input type="hidden" name="code_challenge_method" value="{{code_challenge_method}}">
{{resource_input}}
{{scope_input}}
<label>Email <input type="email" name="email" autocomplete="username" required{{email_value}}{{email_focus}}></label>
<label>Password <input type="password" name="password" autocomplete="current-password" required{{password_focus}}></label>
<button type="submit">{{submit_label}}</button>
{{cancel_action}}
</form>
<details class="foot"><summary>Connection details</summary><p>After sign-in, return to <span class="client">{{redirect_uri}}</span></p></details>
</main>
</body>
</html>
)html";

// Unlike the sign-in form, this one gets its hidden fields as a single block of markup built by
// the renderer. The email is among them, so the person types only the three passwords.
constexpr std::string_view kPasswordBody = R"html(<main class="card">
<div class="brand">{{brand}}</div>
<h1>Set a new password</h1>
<p class="lede">Choose a private password to finish signing in. Use at least 8 characters.</p>
{{alert}}<form method="post" class="form" action="authorize">
{{hidden_inputs}}
<label>Current or temporary password <input type="password" name="password" autocomplete="current-password" required autofocus></label>
<label>New password <input type="password" name="new_password" autocomplete="new-password" minlength="8" required></label>
<label>Confirm new password <input type="password" name="confirm_password" autocomplete="new-password" minlength="8" required></label>
<button type="submit">Continue</button>
</form>
<details class="foot"><summary>Connection details</summary><p>Requested by <span class="client">{{client_id}}</span></p></details>
</main>
</body>
</html>
)html";

// A sign-in request refused before any form: what happened and what to do,
// and the service's own answer for whoever helps the person.
constexpr std::string_view kRefusedBody = R"html(<main class="card">
<div class="brand">KAVRO</div>
<h1>{{page_title}}</h1>
<p class="lede" role="alert">{{what_happened}}</p>
<p>{{what_to_do}}</p>
{{app_link}}<details class="foot"><summary>Details for an administrator</summary><p>The sign-in service answered <span class="client">{{detail}}</span></p></details>
</main>
</body>
</html>
)html";

// The words of a refused request: a link this service cannot start a
// sign-in from, or a service that cannot start one now.
constexpr std::string_view kLinkTitle = "This sign-in link cannot be used";
constexpr std::string_view kLinkHappened =
    "The address that brought you here is not a sign-in this service can start: it may be old, cut short, or made "
    "for another app or another service.";
constexpr std::string_view kLinkToDo =
    "Go back to the app and press Sign in there again. If you come back to this page, ask an administrator of the "
    "app.";
constexpr std::string_view kFaultTitle = "Sign-in is not available for the moment";
constexpr std::string_view kFaultHappened =
    "The service could not start your sign-in: it cannot reach its database, or it is busy.";
constexpr std::string_view kFaultToDo = "Try again in a moment, from the app's Sign in button.";

using Values = std::map<std::string_view, std::string, std::less<>>;

// Each full template is joined once, on the first call, and lives until the program ends, so the
// returned reference stays valid. The body is compared by content, and one that matches neither
// form yields the refused page.
const std::string& page_template(std::string_view body) {
  static const std::string sign_in = std::string(kPageHead) + std::string(kSignInBody);
  static const std::string password = std::string(kPageHead) + std::string(kPasswordBody);
  static const std::string refused = std::string(kPageHead) + std::string(kRefusedBody);
  if (body == kSignInBody) return sign_in;
  return body == kPasswordBody ? password : refused;
}

// Values are written once and never scanned again, so a value holding
// "{{" stays text.
std::string fill_template(std::string_view tmpl, const Values& values) {
  // Worked example: in "x{{a}}y{{b}}" the text "x" is copied first, then the piece "a}}y" gives
  // the value of a followed by "y", then "b}}" gives the value of b. A name that is not in the map
  // is written back with its braces.
  std::string out;
  out.reserve(tmpl.size() * 2);
  auto open = tmpl.find("{{");
  // Without a marker, open is npos: this copies the whole template and the loop does not run.
  out.append(tmpl.substr(0, open));
  while (open != std::string_view::npos) {
    const auto start = open + 2;
    // A piece ends where the next marker begins, so an unclosed marker cannot borrow the closing
    // braces of a later one. In "{{a {{b}}" the piece "a " has no close and is written back as
    // "{{a ", and b is still filled in.
    const auto next = tmpl.find("{{", start);
    const auto piece = tmpl.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const auto close = piece.find("}}");
    // Names must match exactly, spaces included: "{{ a }}" does not find a.
    const auto it = close == std::string_view::npos ? values.end() : values.find(piece.substr(0, close));
    if (it != values.end()) {
      out.append(it->second);
      out.append(piece.substr(close + 2));
    } else {
      out.append("{{");
      out.append(piece);
    }
    open = next;
  }
  return out;
}

// An absent value becomes empty text, so the form field it fills is still posted, only empty. Use
// hidden_input where a blank field should be left out altogether.
std::string escaped(const std::optional<std::string>& value) { return value ? html_escape(*value) : std::string(); }

// Inserts `input` before the first closing form tag of the template's own
// form (after substitution every value is escaped, so no value holds one).
void insert_before_form_end(std::string& page, std::string_view input) {
  // Must run on the filled page. A page without the tag is left unchanged.
  const auto at = page.find("</form>");
  if (at != std::string::npos) page.insert(at, input);
}

}  // namespace

// Works one character at a time, so the ampersands it writes are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Single quotes pass through unchanged, which means that attributes
// holding these values must be written in double quotes. Escaping a value twice would show the
// entities to the reader.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Returns nothing for an absent or blank value, so the form does not post that field. The name is
// written unescaped and must be a plain literal.
std::string hidden_input(std::string_view name, const std::optional<std::string>& value) {
  // Trimming only decides whether the value is blank; the value itself is written with its spaces,
  // so the post returns it unaltered.
  if (!value || text::trim_unicode(*value).empty()) return {};
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + html_escape(*value) + "\">";
}

// Builds the address behind the Cancel link, which tells the client that access was denied. Other
// schemes than http and https give none, so the page never offers a link that would run or open
// something else.
std::optional<std::string> denial_uri(std::string_view redirect_uri, std::string_view issuer,
                                      const std::optional<std::string>& state) {
  auto parsed = url::parse(redirect_uri);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  std::vector<std::pair<std::string_view, std::string_view>> pairs{{"error", "access_denied"}, {"iss", issuer}};
  // Only presence is checked: a state that is present but empty is still sent back.
  if (state) pairs.emplace_back("state", *state);
  // The address's own parameters come first and are kept as they stand. With the query "x=1" and
  // the state "s" the result is "x=1&error=access_denied&iss=...&state=s".
  std::string query = parsed->query.value_or("");
  if (!query.empty()) query.push_back('&');
  query += url::serialize_form_urlencoded(pairs);
  parsed->query = std::move(query);
  return parsed->href();
}

// Gives nothing only when the redirect address does not parse. With consent the page asks to
// connect an app, with its own wording, the module row and a Cancel link; without it the page is a
// plain sign-in. A null retry means the form is shown for the first time.
std::optional<std::string> render_sign_in_page(const AuthorizeRequest& request, std::string_view issuer, bool consent,
                                               const SignInRetry* retry) {
  const auto parsed = url::parse(request.redirect_uri);
  if (!parsed) return std::nullopt;
  const auto origin = parsed->origin();
  const std::string title = consent ? "Connect an app" : "Sign in";

  Values v;
  v.emplace("authorize_style", std::string(kStyle));
  v.emplace("page_title", title);
  v.emplace("title", title + " · KAVRO");
  v.emplace("introduction",
            consent ? "This app will be able to use this module and the modules inside it that your account can "
                      "access. Sign in only if you want to connect it."
                    : "Sign in to let this app use your account's permissions in this module.");
  v.emplace("submit_label", consent ? "Sign in and allow" : "Sign in");
  // The row needs both consent and a resource to name; otherwise the list holds the app alone.
  v.emplace("module_context", consent && request.resource && !request.resource->empty()
                                  ? "<dt>Module</dt><dd class=\"client\">" + html_escape(*request.resource) + "</dd>"
                                  : std::string());
  const auto denial = denial_uri(request.redirect_uri, issuer, request.state);
  // Left out when no denial address could be built, for instance for an app with its own scheme.
  v.emplace("cancel_action",
            consent && denial ? "<a class=\"cancel\" href=\"" + html_escape(*denial) + "\">Cancel</a>" : std::string());
  // Such an app has an opaque origin, serialised as "null", which would tell the person nothing,
  // so the full redirect address is shown instead.
  v.emplace("application_origin", html_escape(origin == "null" ? request.redirect_uri : origin));
  v.emplace("denial_uri", denial ? html_escape(*denial) : std::string());
  v.emplace("response_type", html_escape(request.response_type));
  v.emplace("client_id", html_escape(request.client_id));
  v.emplace("redirect_uri", html_escape(request.redirect_uri));
  v.emplace("state", escaped(request.state));
  v.emplace("code_challenge", escaped(request.code_challenge));
  v.emplace("code_challenge_method", escaped(request.code_challenge_method));
  v.emplace("resource", escaped(request.resource));
  v.emplace("scope", escaped(request.scope));
  v.emplace("scope_input", hidden_input("scope", request.scope));
  v.emplace("resource_input", hidden_input("resource", request.resource));
  // A refused sign-in shows the page again with why, the address kept and
  // the password asked for anew.
  v.emplace("alert",
            retry ? "<p class=\"alert\" role=\"alert\">" + html_escape(retry->message) + "</p>\n" : std::string());
  v.emplace("email_value",
            retry && !retry->email.empty() ? " value=\"" + html_escape(retry->email) + "\"" : std::string());
  // Exactly one field takes the focus: the password when the email is already filled in from the
  // failed attempt, otherwise the email.
  const bool to_password = retry && !retry->email.empty();
  v.emplace("email_focus", to_password ? std::string() : std::string(" autofocus"));
  v.emplace("password_focus", to_password ? std::string(" autofocus") : std::string());

  auto page = fill_template(page_template(kSignInBody), v);
  // Inserted after the last form field and before the closing tag of the
  // template's one form; escaped values cannot hold that tag.
  if (request.bound_app) insert_before_form_end(page, "<input type=\"hidden\" name=\"bound_app\" value=\"true\">");
  // Each insertion lands directly before the closing tag, so this field follows bound_app when
  // both are present.
  if (request.module && !request.module->empty()) {
    insert_before_form_end(page,
                           "<input type=\"hidden\" name=\"module\" value=\"" + html_escape(*request.module) + "\">");
  }
  return page;
}

// Posts to the same action as the sign-in form and carries the request along in hidden fields, so
// the flow can go on after the change. The brand, email and alert are plain text and are escaped
// here; callers must not escape them first.
std::string render_password_change_page(std::string_view brand, const AuthorizeRequest& request, std::string_view email,
                                        std::string_view alert) {
  // Writes the field even when the value is absent, matching the fixed hidden fields of the
  // sign-in form.
  const auto hidden = [](std::string_view name, const std::optional<std::string>& value) {
    return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + escaped(value) + "\">\n";
  };
  std::string inputs;
  inputs += hidden("response_type", request.response_type);
  inputs += hidden("client_id", request.client_id);
  inputs += hidden("redirect_uri", request.redirect_uri);
  inputs += hidden("state", request.state);
  inputs += hidden("code_challenge", request.code_challenge);
  inputs += hidden("code_challenge_method", request.code_challenge_method);
  // These three are left out when blank, as hidden_input decides. The pairs hold pointers into the
  // request, so its values are not copied for the loop.
  for (const auto& [name, value] : {std::pair{"resource", &request.resource}, std::pair{"scope", &request.scope},
                                    std::pair{"module", &request.module}}) {
    if (auto input = hidden_input(name, *value); !input.empty()) inputs += input + "\n";
  }
  inputs += hidden("email", std::string(email));
  // The sign-in form has no such field, so the two posts can be told apart.
  inputs += "<input type=\"hidden\" name=\"reset_password\" value=\"1\">";

  Values v;
  v.emplace("authorize_style", std::string(kStyle));
  v.emplace("brand", html_escape(brand));
  v.emplace("title", "Set a new password · " + html_escape(brand));
  // Already markup, with its values escaped while it was built; escaping it again would show the
  // tags as text.
  v.emplace("hidden_inputs", std::move(inputs));
  v.emplace("client_id", html_escape(request.client_id));
  v.emplace("alert",
            alert.empty() ? std::string() : "<p class=\"alert\" role=\"alert\">" + html_escape(alert) + "</p>\n");
  return fill_template(page_template(kPasswordBody), v);
}

// Expects a finished page and does no escaping. The answer is not to be stored, since the page can
// hold the person's email and the state of the request.
http::Response sign_in_page_response(int status, std::string page) {
  http::Response response;
  response.status = status;
  response.headers.set("content-type", "text/html; charset=utf-8");
  response.headers.set("cache-control", "no-store");
  // Its form posts to its own origin, whose Origin check needs the origin sent.
  http::add_security_headers(response.headers, kSignInPagePolicy, "same-origin");
  response.body = std::move(page);
  return response;
}

// Keeps the refusal's status and replaces its body with a readable page. Statuses in the server
// error range get the "try again" wording; everything else is put down to the link.
http::Response refused_request_page(const http::Response& refused, const std::optional<std::string>& app) {
  const bool fault = http::is_server_error(refused.status);
  const auto type = refused.headers.get("content-type").value_or("");
  std::string detail = std::to_string(refused.status);
  // Only a plain text body is quoted. A text/plain 400 with the body "bad key" reads "400: bad
  // key", while another content type or an empty body leaves just "400".
  if (type.starts_with("text/plain") && !refused.body.empty()) detail += ": " + refused.body;
  Values v;
  v.emplace("authorize_style", std::string(kStyle));
  v.emplace("page_title", std::string(fault ? kFaultTitle : kLinkTitle));
  v.emplace("title", std::string(fault ? kFaultTitle : kLinkTitle) + " · KAVRO");
  v.emplace("what_happened", std::string(fault ? kFaultHappened : kLinkHappened));
  v.emplace("what_to_do", std::string(fault ? kFaultToDo : kLinkToDo));
  v.emplace("detail", html_escape(detail));
  // The configured app's own address, never one the request carried.
  const auto parsed = app ? url::parse(*app) : std::nullopt;
  // Only the origin is linked, without the configured path or query. An absent, unparsable or
  // non-web address leaves the page without a link.
  const bool linkable = parsed && (parsed->scheme == "http" || parsed->scheme == "https");
  v.emplace("app_link",
            linkable ? "<a class=\"cancel\" href=\"" + html_escape(parsed->origin() + "/") + "\">Open the app</a>\n"
                     : std::string());
  return sign_in_page_response(refused.status, fill_template(page_template(kRefusedBody), v));
}

// When the browser states a destination, that alone decides: "iframe" or "empty" is no navigation,
// even if the request accepts HTML.
bool is_browser_navigation(const http::HeaderMap& headers) {
  // Browsers name what a request is for; an older one is told by the page
  // it asks for.
  if (const auto dest = headers.get("sec-fetch-dest")) return *dest == "document";
  // Reached only without that header. The type may stand anywhere in a list, and the header may be
  // repeated, so each line is searched.
  for (const auto accept : headers.get_all("accept")) {
    if (accept.find("text/html") != std::string_view::npos) return true;
  }
  return false;
}

// Compares the start, so a charset parameter after the type does not matter. An answer without a
// content type is not a page.
bool is_page(const http::Response& answer) {
  return answer.headers.get("content-type").value_or("").starts_with("text/html");
}

// Turns a refusal into one message for the person. The order matters: the answer's own plain text
// wins whatever the status, and the general wording is a fallback. An empty 403 gives the
// admission wording, an empty 503 the fault wording, and an empty 400 the last one. The result is
// plain text and must be escaped before it goes into a page, as the sign-in form does with its
// retry message.
std::string refusal_words(const http::Response& answer) {
  const auto type = answer.headers.get("content-type").value_or("");
  if (type.starts_with("text/plain") && !answer.body.empty()) return answer.body;
  if (answer.status == 401 || answer.status == 403) return std::string(kRefusedAdmission);
  if (http::is_server_error(answer.status)) return std::string(kCannotFinish);
  return std::string(kNotCompleted);
}

}  // namespace kavro::auth_server::authorize
