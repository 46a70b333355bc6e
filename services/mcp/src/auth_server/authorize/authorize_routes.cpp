/*
 * Connects the three authorize endpoints to their handlers: each route coroutine reads its fields
 * against a table, hands them on and returns the answer. For GET and POST /authorize, failed reads
 * and handler answers alike pass through for_the_asker, which may turn a refusal into a page;
 * sign-out answers are returned as they are. authorization_for supplies the state for each
 * request, and the route coroutine holds a share of it until it ends.
 */
#include "auth_server/authorize/authorize_routes.hpp"

#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "auth_server/authorization_fields.hpp"
#include "auth_server/authorize/authorize_page.hpp"
#include "auth_server/authorize/sign_in_page.hpp"
#include "auth_server/authorize/sign_in_post.hpp"
#include "auth_server/authorize/sign_out.hpp"
#include "auth_server/scoped_authorization.hpp"
#include "http/form_fields.hpp"

namespace kavro::auth_server::authorize {

namespace asio = boost::asio;

namespace {

// A refusal a person's browser would show as a bare line of text, or as
// nothing, is a page in her words; a program's call keeps the answer as it
// is.
http::Response for_the_asker(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                             http::Response answer) {
  // A redirect passes unchanged, and so does a refusal that is already a page. A plain 400 from
  // validate_authorize_request becomes a page when the headers show a browser navigation.
  if (answer.status < 400 || is_page(answer) || !is_browser_navigation(headers)) return answer;
  return refused_request_page(answer, state.app_origin);
}

// Takes the shared_ptr by value so the state outlives the await, during which authorize_page holds
// a plain reference to it. The request is borrowed and must last until the coroutine ends.
asio::awaitable<http::Response> page_route(std::shared_ptr<const oauth::AuthorizationState> state,
                                           http::Request& request) {
  auto query = http::read_query_fields(request, kAuthorizeQueryFields);
  if (!query) co_return for_the_asker(*state, request.headers(), std::move(query.error()));
  auto showing = authorize_page(*state, request.headers(), authorize_request_from(*query));
  auto response = co_await std::move(showing);
  co_return for_the_asker(*state, request.headers(), std::move(response));
}

asio::awaitable<http::Response> post_route(std::shared_ptr<const oauth::AuthorizationState> state,
                                           http::Request& request) {
  // This table also requires email and password, so a form lacking one is refused before
  // authorize_form_submit sees it.
  auto form = http::read_form_body(request, kAuthorizeLoginFormFields);
  if (!form) co_return for_the_asker(*state, request.headers(), std::move(form.error()));
  auto submitting =
      authorize_form_submit(*state, request.headers(), authorize_form_from(*form), request.remote_address());
  auto response = co_await std::move(submitting);
  co_return for_the_asker(*state, request.headers(), std::move(response));
}

constexpr std::array<http::FormField, 3> kSignOutFields{
    {{"client_id", true}, {"redirect_uri", true}, {"token", false}}};

asio::awaitable<http::Response> sign_out_route(std::shared_ptr<const oauth::AuthorizationState> state,
                                               http::Request& request) {
  // Checked before the body is read, so a post from an origin that is not allowed ends here
  // whatever its form holds.
  if (!sign_out_origin_allowed(*state, request.headers())) co_return http::Response::empty(403);
  auto form = http::read_form_body(request, kSignOutFields);
  if (!form) co_return std::move(form.error());
  auto response = sign_out_response(*state, request.headers(), *form);
  // A 303 is the sign-out's success; with another status no grant is ended. The call is not
  // awaited, so the answer does not depend on its outcome, and it receives the shared_ptr instead
  // of a reference.
  if (response.status == 303) end_signed_out_grant(co_await asio::this_coro::executor, state, request.headers(), *form);
  co_return response;
}

}  // namespace

// Each handler captures its own copy of the shared_ptr, which keeps the state alive as long as the
// handler. The lambdas are not coroutines themselves: they return the route's awaitable, whose
// parameters hold what it needs, so nothing refers back to the capture.
void add_authorize_routes(http::Router& router, std::shared_ptr<const oauth::AuthorizationState> state) {
  router.get("/authorize",
             [state](http::Request& request) { return page_route(authorization_for(request, state), request); });
  router.post("/authorize",
              [state](http::Request& request) { return post_route(authorization_for(request, state), request); });
  router.post("/authorize/sign-out",
              [state](http::Request& request) { return sign_out_route(authorization_for(request, state), request); });
}

}  // namespace kavro::auth_server::authorize
