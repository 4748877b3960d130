// Parameter paths resolved to the numbers they name, and the ties compiled
// to postfix programs over those numbers.
#include "modelfile/paths.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "modelfile/modelfile.hpp"
#include "textio/errors.hpp"

namespace pf::mf {

namespace {

// Splits on every '.', keeping empty parts. "a..b" gives "a", "" and "b", and an empty path gives
// one empty part.
std::vector<std::string> parts(const std::string& p) {
    std::vector<std::string> r(1);
    for (char c : p) {
        if (c == '.') r.emplace_back();
        else r.back() += c;
    }
    return r;
}

// The value of tensor t that `name` names by the form t was given in.
double* ofTensor(Tensor& t, const std::string& name, const std::string& base) {
    // The name must begin with base, and the remaining suffix picks the value by the tensor's
    // form. A form-1-or-less tensor with no values gets a 0 pushed, so the pointer returned refers
    // into the model, which this call changes.
    if (name.rfind(base, 0) != 0) return nullptr;
    const std::string suffix = name.substr(base.size());
    if (t.form() <= 1 && suffix.empty()) {
        if (t.v.empty()) t.v.push_back(0.0);
        return &t.v[0];
    }
    static const char* two[] = {"_perp", "_par"};
    static const char* three[] = {"_x", "_y", "_z"};
    if (t.form() == 2)
        for (int i = 0; i < 2; ++i)
            if (suffix == two[i]) return &t.v[static_cast<std::size_t>(i)];
    if (t.form() == 3)
        for (int i = 0; i < 3; ++i)
            if (suffix == three[i]) return &t.v[static_cast<std::size_t>(i)];
    return nullptr;
}

}  // namespace

// Two parts name a species or spectrum parameter, three a nucleus parameter. The returned pointer
// refers into the model's vectors and stays valid only while they are not resized.
double* parameter(Model& m, const std::string& path) {
    const auto p = parts(path);
    if (p.size() < 2 || p.size() > 3) return nullptr;
    const std::string& n = p.back();
    // The first owner that has the parameter takes the path, as pathProblem reads it.
    for (Species& s : m.species) {
        if (s.name != p[0]) continue;
        if (p.size() == 2) {
            if (n == "weight") return &s.weight;
            // Longer bases first: "g_strain" also begins with "g".
            if (double* r = ofTensor(s.g_strain, n, "g_strain")) return r;
            if (double* r = ofTensor(s.g, n, "g")) return r;
            if (double* r = ofTensor(s.lw_gauss, n, "lw_gauss")) return r;
            if (double* r = ofTensor(s.lw_lorentz, n, "lw_lorentz")) return r;
            // A later species with the same name is still tried, so the first owner that has the
            // parameter wins.
            continue;
        }
        for (Nucleus& u : s.nuclei) {
            if (u.name != p[1]) continue;
            if (n == "Q") return &u.Q;
            if (n == "lw_m_b") return &u.lw_m[0];
            if (n == "lw_m_c") return &u.lw_m[1];
            if (double* r = ofTensor(u.A_strain, n, "A_strain")) return r;
            if (double* r = ofTensor(u.A, n, "A")) return r;
        }
    }
    // Spectrum parameters are searched only after no species matched.
    if (p.size() == 2)
        for (Spectrum& s : m.spectra) {
            if (s.name != p[0]) continue;
            if (n == "offset") return &s.offset;
            if (n == "phase") return &s.phase;
            if (n == "modulation") return &s.modulation;
            if (n == "frequency") return &s.frequency;
        }
    return nullptr;
}

// For each tie, this resolves the target and refuses a target that also varies or is tied twice.
// It then compiles the expression to postfix: 'n' for a number, 'p' for a parameter pointer, 'm'
// for negation, and the operator characters. For example, "2*1.g - 1.n1.A" gives n2, p(1.g), *,
// p(1.n1.A), -.
Ties::Ties(Model& m) {
    for (const Tie& t : m.tie) {
        Compiled c;
        c.path = t.path;
        c.expression = t.expression;
        c.file = m.file;
        c.line = t.line;
        auto bad = [&](const std::string& what) -> void {
            throw TextError("*ERR* " + m.file + ":" + std::to_string(t.line) + ": key 'tie." + t.path + "': " + what);
        };
        c.target = parameter(m, t.path);
        // bad always throws, so the code after it runs only with a resolved target.
        if (!c.target) bad(pathProblem(m, t.path));
        for (const Vary& v : m.vary)
            if (v.path == t.path) bad("a tied parameter cannot also vary");
        for (const Compiled& o : ties_)
            if (o.path == t.path) bad("the parameter is tied twice");
        // Recursive descent over the text: sum of products of signed factors.
        const std::string& e = t.expression;
        std::size_t i = 0;
        auto skip = [&] {
            while (i < e.size() && (e[i] == ' ' || e[i] == '\t')) ++i;
        };
        std::function<void()> sum, product, factor;
        factor = [&] {
            skip();
            if (i >= e.size()) bad("the expression \"" + e + "\" ends where a value was expected");
            const char ch = e[i];
            // Unary signs recurse, so "--x" emits two 'm'; a plus emits nothing.
            if (ch == '-' || ch == '+') {
                ++i;
                factor();
                if (ch == '-') c.program.push_back({'m'});
                return;
            }
            if (ch == '(') {
                ++i;
                sum();
                skip();
                if (i >= e.size() || e[i] != ')') bad("a '(' without its ')' in \"" + e + "\"");
                ++i;
                return;
            }
            std::size_t j = i;
            // A token takes letters, digits, '_' and '.'. A sign right after e or E is kept only
            // when the token began with a digit or '.', so "1e-3" is one number, while in "x.e-1"
            // the '-' ends the path "x.e".
            while (j < e.size() && (std::isalnum(static_cast<unsigned char>(e[j])) || e[j] == '_' || e[j] == '.' ||
                                    ((e[j] == '+' || e[j] == '-') && j > i && (e[j - 1] == 'e' || e[j - 1] == 'E') &&
                                     (std::isdigit(static_cast<unsigned char>(e[i])) || e[i] == '.'))))
                ++j;
            if (j == i) bad(std::string("unexpected character '") + ch + "' in \"" + e + "\"");
            const std::string tok = e.substr(i, j - i);
            i = j;
            char* end = nullptr;
            const double x = std::strtod(tok.c_str(), &end);
            // A token is a number only when it starts with a digit or '.' and strtod consumes all
            // of it. "2x" fails this test and is looked up as a path.
            if ((std::isdigit(static_cast<unsigned char>(tok[0])) || tok[0] == '.') && end && *end == '\0') {
                c.program.push_back({'n', x});
                return;
            }
            const double* ref = parameter(m, tok);
            if (!ref) bad(pathProblem(m, tok));
            // Only direct self-reference is caught here; longer cycles are found by the ordering
            // below.
            if (ref == c.target) bad("the expression names the tied parameter itself");
            c.program.push_back({'p', 0, ref});
        };
        product = [&] {
            factor();
            for (skip(); i < e.size() && (e[i] == '*' || e[i] == '/'); skip()) {
                const char op = e[i++];
                factor();
                c.program.push_back({op});
            }
        };
        sum = [&] {
            product();
            for (skip(); i < e.size() && (e[i] == '+' || e[i] == '-'); skip()) {
                const char op = e[i++];
                product();
                c.program.push_back({op});
            }
        };
        // sum calls product, which calls factor, so * and / bind tighter than + and -. Each
        // operator is emitted after its right operand, giving left association: "8/2/2" becomes n8
        // n2 / n2 /, which is 2.
        sum();
        skip();
        if (i < e.size()) bad(std::string("unexpected '") + e[i] + "' in \"" + e + "\"");
        ties_.push_back(std::move(c));
    }
    // Dependencies: a tie that reads another's target runs after it.
    for (Compiled& c : ties_)
        for (const Op& op : c.program)
            for (std::size_t k = 0; k < ties_.size(); ++k)
                if (op.kind == 'p' && op.ref == ties_[k].target) c.needs.push_back(k);
    // A depth-first topological sort. Reaching a tie in state 1 means it is on the current path,
    // so there is a cycle, and the trail from that tie's first entry names it, such as "a -> b ->
    // a". order_ receives each tie after every tie it needs.
    std::vector<int> state(ties_.size(), 0);  // 0 new, 1 on the path, 2 placed
    std::vector<std::size_t> trail;
    std::function<void(std::size_t)> visit = [&](std::size_t k) {
        if (state[k] == 2) return;
        trail.push_back(k);
        if (state[k] == 1) {
            std::string cycle;
            bool on = false;
            for (std::size_t t : trail) {
                on = on || t == k;
                if (on) cycle += (cycle.empty() ? "" : " -> ") + ties_[t].path;
            }
            const Compiled& c = ties_[k];
            throw TextError("*ERR* " + c.file + ":" + std::to_string(c.line) + ": key 'tie." + c.path +
                            "': a cycle of ties: " + cycle);
        }
        state[k] = 1;
        for (std::size_t d : ties_[k].needs) visit(d);
        state[k] = 2;
        trail.pop_back();
        order_.push_back(k);
    };
    for (std::size_t k = 0; k < ties_.size(); ++k) visit(k);
    // No program pushes more values than it has ops, so its longest length bounds the stack; the
    // size is at least 1.
    std::size_t longest = 1;
    for (const Compiled& c : ties_) longest = std::max(longest, c.program.size());
    stack_.resize(longest);
}

// Runs the programs in order_, each reading current values, including targets written earlier in
// the same pass. On division by zero it returns false with the message; ties earlier in the order
// have then been written and later ones have not.
bool Ties::apply(std::string* why) {
    for (std::size_t k : order_) {
        Compiled& c = ties_[k];
        std::size_t top = 0;
        for (const Op& op : c.program) {
            switch (op.kind) {
                // A well-formed program leaves exactly one value, at stack_[0].
                case 'n': stack_[top++] = op.number; break;
                case 'p': stack_[top++] = *op.ref; break;
                case 'm': stack_[top - 1] = -stack_[top - 1]; break;
                default: {
                    const double b = stack_[--top];
                    double& a = stack_[top - 1];
                    if (op.kind == '+') a += b;
                    else if (op.kind == '-') a -= b;
                    else if (op.kind == '*') a *= b;
                    else if (b == 0) {
                        if (why)
                            *why = "*ERR* " + c.file + ":" + std::to_string(c.line) + ": key 'tie." + c.path +
                                   "': division by zero in \"" + c.expression + "\"";
                        return false;
                    } else {
                        a /= b;
                    }
                }
            }
        }
        *c.target = stack_[0];
    }
    return true;
}

// Copies the values a fit or tie may change into engine species built by engineSpecies, matching
// species and nuclei by index. Axial flags, theta code, phi points, isotopes and counts are left
// as they were built.
void refreshEngine(const Model& m, std::vector<engine::Species>& species) {
    for (std::size_t i = 0; i < m.species.size(); ++i) {
        const Species& sp = m.species[i];
        engine::Species& e = species[i];
        e.weight = sp.weight;
        e.g = sp.g.xyz();
        e.lw_gauss = {sp.lw_gauss.perp(), sp.lw_gauss.par()};
        e.lw_lorentz = {sp.lw_lorentz.perp(), sp.lw_lorentz.par()};
        e.g_strain = sp.g_strain.xyz();
        for (std::size_t j = 0; j < sp.nuclei.size(); ++j) {
            const Nucleus& u = sp.nuclei[j];
            engine::Nucleus& n = e.nuclei[j];
            n.A = u.A.xyz();
            n.Q = u.Q;
            n.A_strain = u.A_strain.xyz();
            n.lw_m_b = u.lw_m[0];
            n.lw_m_c = u.lw_m[1];
        }
    }
}

// Only the spectrum's scalars are refreshed; the field axis and harmonic stay as engineSpectrum
// set them.
void refreshEngine(const Model& m, std::size_t k, engine::Spectrum& e) {
    const Spectrum& s = m.spectra[k];
    e.frequency = s.frequency;
    e.modulation = s.modulation;
    e.phase = s.phase;
    e.offset = s.offset;
}

}  // namespace pf::mf
