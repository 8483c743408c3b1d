// Work areas and their roles of the questionnaire step.
export const WORK_AREAS: { area: string; roles: string[] }[] = [
  {
    "area": "Marketing",
    "roles": [
      "Gestor de marketing",
      "Copywriter",
      "Analista",
      "Head / diretor",
      "Freelancer",
      "Outro"
    ]
  },
  {
    "area": "Saúde",
    "roles": [
      "Médico(a)",
      "Enfermeiro(a)",
      "Admin clínico",
      "Terapeuta",
      "Outro"
    ]
  },
  {
    "area": "Estudante",
    "roles": [
      "Graduação",
      "Pós / mestrado",
      "Pesquisador",
      "Outro"
    ]
  },
  {
    "area": "Suporte",
    "roles": [
      "Atendimento",
      "CS / sucesso",
      "Ops de suporte",
      "Líder de equipe",
      "Outro"
    ]
  },
  {
    "area": "Educação",
    "roles": [
      "Professor(a)",
      "Coordenador(a)",
      "Conteúdo / instructional",
      "Outro"
    ]
  },
  {
    "area": "Consultoria",
    "roles": [
      "Consultor independente",
      "Sócio",
      "Analista",
      "Outro"
    ]
  },
  {
    "area": "Escrita",
    "roles": [
      "Jornalista",
      "Roteirista",
      "Redator",
      "Editor",
      "Outro"
    ]
  },
  {
    "area": "Jurídico",
    "roles": [
      "Advogado(a)",
      "Paralegal",
      "Compliance",
      "Sócio",
      "Outro"
    ]
  },
  {
    "area": "Founder",
    "roles": [
      "CEO / founder",
      "Co-founder técnico",
      "Operações",
      "Outro"
    ]
  },
  {
    "area": "Recrutamento",
    "roles": [
      "Recruiter",
      "People / HRBP",
      "Talent lead",
      "Outro"
    ]
  },
  {
    "area": "Engenharia",
    "roles": [
      "Engenheiro(a)",
      "Tech lead",
      "PM técnico",
      "Designer",
      "Outro"
    ]
  },
  {
    "area": "Vendas",
    "roles": [
      "AE / closer",
      "SDR",
      "CS comercial",
      "Head de vendas",
      "Outro"
    ]
  },
  {
    "area": "Outro",
    "roles": [
      "Executivo",
      "Gestor",
      "Contribuinte individual",
      "Freelancer",
      "Outro"
    ]
  }
];
