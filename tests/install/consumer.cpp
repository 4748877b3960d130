// A program outside the tree: reads a parameter file and prints its
// simulation, field and intensity per line.
#include <powderfit/model.hpp>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer FILE.par\n");
        return 2;
    }
    powderfit::Model m = powderfit::Model::read(argv[1]);
    std::vector<float> field(static_cast<std::size_t>(m.points())), intensity(static_cast<std::size_t>(m.points()));
    m.simulate(field, intensity);
    for (std::size_t i = 0; i < field.size(); ++i)
        std::printf("%.4f %.4f\n", static_cast<double>(field[i]), static_cast<double>(intensity[i]));
}
