#pragma once
// The names under which the service answers. A browser sends the name it
// looked up as Host; a page of another site that has pointed its own name at
// the controller (DNS rebinding) therefore arrives with that site's name, and
// is refused although its requests look same-origin to the browser.
#include <string>
#include <string_view>
#include <vector>

namespace kvm {

class AcceptedHosts {
public:
    /// Accepts IP literals, "localhost", `host_name`, the first label of
    /// `host_name` (when it has dots) followed by ".local" and alone, and the
    /// names in `extra_names`, separated by commas or blanks. Names compare
    /// without regard to ASCII case and to one trailing dot. A request naming
    /// another host is refused with `refusal_text`.
    AcceptedHosts(std::string_view host_name, std::string_view extra_names, std::string refusal_text);

    /// Whether `authority`, a Host field's value ("host", "host:port",
    /// "[IPv6]:port"), names this service: an IPv4 or IPv6 literal or one of
    /// the accepted names, with or without a port. An empty or malformed
    /// value is not accepted.
    bool accepts(std::string_view authority) const;

    /// The accepted names, lower case, without duplicates, "localhost" first.
    const std::vector<std::string>& names() const { return names_; }

    /// The plain-text body of the refusal (421), as given.
    const std::string& refusal_text() const { return refusal_text_; }

private:
    void add(std::string_view name);

    std::vector<std::string> names_;
    std::string refusal_text_;
};

}  // namespace kvm
